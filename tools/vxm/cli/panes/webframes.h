// Every frame of a tab read and used as the one page the person sees: the page script runs in
// each frame's own world (a frame of another site in its own target), and what the frames give
// is put together in the order of the page. Private to this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vxm {

class webFrames {
 public:
  /// One DevTools command on a target's session, its result.
  using callFn =
      std::function<base::Result<nlohmann::json>(const std::string& method, const nlohmann::json& params,
                                                 const std::string& session, std::chrono::milliseconds limit)>;
  /// An attached target of a tab: its session and its id, which is also its main frame's id.
  struct target {
    std::string session, id;
  };
  /// The targets of a tab, its page first; none when the tab is gone.
  using targetsFn = std::function<std::vector<target>(int64_t tab)>;

  webFrames(callFn call, targetsFn targets) : call_(std::move(call)), targets_(std::move(targets)) {}

  /// The page calls whose answer takes the whole tab: read, find, text and at, and every call
  /// naming a ref (a ref names its frame). Gives the value as JSON text, as a page call does;
  /// nullopt for a call the page's own frame answers alone.
  std::optional<base::Result<std::string>> run(int64_t tab, const std::string& js);

  /// The tab is gone: the records of its frames go with it.
  void forget(int64_t tab);
  /// How many frames are on record, over every tab.
  size_t records();

  /// A frame of the tab, as the browser knows it.
  struct frame {
    std::string id, parent, session;
    int key = 0;  ///< 0: the tab's page; its refs carry "f" and the key before their own name
  };

 private:
  base::Result<std::vector<frame>> tree(int64_t tab);
  base::Result<nlohmann::json> evalIn(const frame& f, const std::string& body);
  void mark(const std::vector<frame>& all, const std::vector<const frame*>& which, bool roots);
  base::Result<std::string> whole(const std::vector<frame>& all, const std::string& name, const nlohmann::json& args);
  base::Result<std::string> atPoint(const std::vector<frame>& all, double x, double y);
  base::Result<std::string> byRef(const std::vector<frame>& all, const std::string& name, const std::string& ref,
                                  const std::string& js);

  callFn call_;
  targetsFn targets_;
  std::mutex mu_;
  struct known {
    int key = 0;
    int64_t tab = 0;
    int64_t world = 0;  // the agent world's context; 0: make it again
  };
  std::map<std::string, known> frames_;  // by frame id
  int next_ = 0;
};

}  // namespace vxm
