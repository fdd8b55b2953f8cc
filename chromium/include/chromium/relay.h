// One chromium shared by several clients over one debugging pipe: each client numbers its own
// commands, and the relay gives every command an id of its own on the pipe, answers each reply
// to the client that asked, hands a page session's events to the client that attached it and
// the browser's own events to every client.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace chromium {

class Relay {
 public:
  /// A message to send: to a client, or to the browser (`client` = kBrowser).
  struct Out {
    int client;
    std::string text;
  };
  static constexpr int kBrowser = -1;

  void addClient(int client);
  /// Forgets a client: replies still due to it are dropped when they come.
  void dropClient(int client);
  size_t clientCount() const { return clients_.size(); }

  /// A client's command. False when the client broke the rules (anything but a JSON object with
  /// a number "id"): the caller closes it; nothing was sent.
  bool fromClient(int client, std::string_view text, std::vector<Out>& out);
  /// A message of the browser.
  void fromBrowser(std::string_view text, std::vector<Out>& out);
  /// A command of the relay itself (the browser's end): its own id, no client gets the reply.
  std::string ownCommand(std::string_view method);
  /// Whether a client's Browser.close went to the browser: it is ending, and is no one else's.
  bool closeSent() const { return close_sent_; }

 private:
  struct Asked {
    int client;
    std::string id;  // the client's own id, as it wrote it
    bool attach;
  };
  std::vector<int> clients_;
  std::map<int64_t, Asked> asked_;
  std::map<std::string, int> sessions_;  // page session -> the client that attached it
  int64_t next_ = 0;
  bool close_sent_ = false;
};

}  // namespace chromium
