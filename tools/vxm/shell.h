// The program shell: the entry, the dispatcher and help, over the command rows and usage texts
// every feature exports.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "core/commands.h"

namespace vxm {

struct client;

/// The process entry: runs the command line and returns the exit code.
int vxmMain(int argc, char** argv);
/// Installs what the features answer each other (the core's links); once, before any thread.
void installFeatures();
/// Every feature's commands, in the order their folders stand.
const std::vector<commandSet>& featureSets();

/// The dispatcher: the exit code of the command the args name.
int dispatch(client& c, const base::Context& ctx, std::vector<std::string> args);
/// Whether args name a command that only prints what the program holds (the version, a help
/// text), so nothing it does waits or can be cancelled.
bool answersAtOnce(const std::vector<std::string>& args);
/// The rows in lookup order (version and help are the dispatcher's own).
const std::vector<commandRow>& commandTable();

/// Decides whether args ask for help before any command runs: (handled, args to go on
/// with). Handled means a help text went to stdout.
std::pair<bool, std::vector<std::string>> helpIntercept(client& c, std::vector<std::string> args);
/// `vxm help TOPIC`: prints the topic and gives the exit code.
int helpTopic(client& c, const std::string& topic);
/// Whether `vxm help TOPIC` runs a command for its help rather than printing a text.
bool helpRunsCommand(const std::string& topic);

std::vector<std::string> nearCommands(const std::string& word);
/// Levenshtein distance over bytes.
int editDistance(const std::string& a, const std::string& b);

}  // namespace vxm
