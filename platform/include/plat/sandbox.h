// The command sandbox: a process shuts itself (and every child it starts afterwards) into its
// own user, mount, PID and IPC namespaces with a session keyring and a /dev of its own, lays
// fresh empty folders over the folders whose contents it must not see (bringing back only what
// its work needs), hides single places whole, and asks Landlock to refuse every write outside a
// few allowed places. Reads elsewhere stay open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plat/proc.h"

namespace plat {

/// A folder that was labelled open, with the identity it had then.
struct SandboxLabelled {
  std::string dir;
  uint64_t dev = 0, ino = 0;  ///< both 0: not recorded, and the folder is not opened
};

/// A file the sandbox writes itself: `text` at `path`, read-only.
struct SandboxFile {
  std::string path;
  std::string text;
};

struct SandboxSpec {
  /// Places replaced whole: a folder by an empty read-only folder, a file by an empty one.
  std::vector<std::string> hide;
  /// Folders (home folders, say) laid over with a fresh, empty, read-only folder of the same
  /// mode: of what they hold only the `keep` and writable places beneath them come back, each
  /// at its own place, and whatever appears in them later stays out of sight. One beneath a
  /// private folder or another covered folder is covered only where it comes back.
  std::vector<std::string> covered;
  std::vector<std::string> writable;  ///< folders (or single files such as /dev/null) open to writes
  /// Open-labelled folders: writable only when, opened without following a link at any step,
  /// each is still the folder that was labelled. One that is not is left out with a note.
  std::vector<SandboxLabelled> labelled;
  /// Folders of the system shared by everyone (/tmp, /var/tmp, /dev/shm) that the command gets
  /// a fresh, writable, empty one of its own in place of.
  std::vector<std::string> privateDirs;
  /// Paths inside the private and covered folders that still show there at their own place,
  /// read-only (the working folder, the tool places), or with their write rules when they are
  /// writable or labelled. Each is opened without following a link on the way; one that is
  /// itself a link comes back as that link.
  std::vector<std::string> keep;
  /// Files written at their place in the covered folder that holds them, once what comes back
  /// there is back, where no place of the person's is: a copy of a settings file in place of the
  /// file. One in no covered folder, or where something comes back, is not written.
  std::vector<SandboxFile> files;
  /// When not empty, the command may bind and listen only on loopback addresses: any other
  /// address is refused, and this sentence ("%a" standing for the address) goes to its
  /// standard error. Needs the connect check (`sandboxChecksConnect`).
  std::string bindRefusal;
};

/// The Landlock ABI version the running kernel offers; 0 when it offers none.
int landlockAbi();

/// Whether this kernel lets the sandbox check each connect() of a contained command (seccomp
/// user notification with the calls to take the command's socket and read its address).
bool sandboxChecksConnect();

/// Shuts this process into the sandbox's namespaces and lays out what the command sees. It
/// must be single-threaded (a new user namespace requires it). Folders and files that do not
/// exist are skipped. On any step the kernel refuses, returns its error and sets `why` to a
/// sentence naming the step; the process may then be half inside and must not run the command.
/// The write rules, the process view and the connect check are laid down by the sandbox's init
/// when `runContained` starts the command: a /proc of the sandbox's own processes can only be
/// mounted from inside, and Landlock forbids mounting.
SysError enterSandbox(const SandboxSpec& spec, std::string& why);

/// Runs a command inside the sandbox (after `enterSandbox`) and waits for it to end. The
/// command starts under a small init of ours, the first process of the sandbox's own PID
/// namespace: SIGTERM, SIGHUP, SIGINT and SIGQUIT sent to us go on to the command (it runs in a
/// session of its own, so the terminal reaches only us), and whatever it leaves behind is
/// reaped there. When we end before the command, init ends, and with it every process in the
/// namespace. When the command ends, init ends what it left behind (SIGTERM, a short grace,
/// SIGKILL) before this returns. Labelled folders that are not opened are named on the
/// command's standard error. Sets `st`, or returns the error of a command that could not
/// start; `why` is set instead when init could not take one of the sandbox's steps.
SysError runContained(const SpawnOptions& o, ExitStatus& st, std::string& why);

/// The home folders of the accounts people sign in with (root's and those from the first
/// ordinary user id on, by the password database), whichever exist; those in the system's own
/// folders (/bin, /usr, /var...) are left out.
std::vector<std::string> accountHomes();

/// Makes `path` a private folder of ours: created with mode 0700 when missing, then checked
/// to be a real folder (not a link) owned by us, and set to 0700 (`errNotDir` for a link or a
/// file, `errPerm` for a folder of another user).
SysError ensurePrivateDir(const std::string& path);

}  // namespace plat
