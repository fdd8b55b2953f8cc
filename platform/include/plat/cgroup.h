// Control groups (cgroup v2) as a place that holds every process a program starts, so that all
// of them end together whatever sessions or parents they took on the way.
#pragma once

#include <string>
#include <vector>

#include "plat/error.h"
#include "plat/fd.h"

namespace plat {

/// The cgroup v2 folder this process is in (the unified hierarchy's mount point joined with
/// the "0::" line of /proc/self/cgroup); empty when the system has no cgroup v2 mounted.
std::string cgroupOwnFolder();

/// Makes a child cgroup (mode 0755); `errExists` when it is already there.
SysError cgroupMake(const std::string& path);
/// A descriptor of a cgroup folder, for starting a child inside it.
SysResult<Fd> cgroupOpen(const std::string& path);
/// The processes in the cgroup (not in its children).
std::vector<int> cgroupProcs(const std::string& path);
/// Kills every process in the cgroup and its children at once (cgroup.kill); on kernels
/// without it, SIGKILL to each process listed, repeated until the list stays empty.
SysError cgroupKill(const std::string& path);
/// Removes an empty cgroup and its empty children; `errBusy`-like errors are returned as they are.
SysError cgroupRemove(const std::string& path);
/// The names of the child cgroups of `path`.
std::vector<std::string> cgroupChildren(const std::string& path);

}  // namespace plat
