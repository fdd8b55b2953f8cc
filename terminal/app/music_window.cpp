#include "termapp/music_window.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "render/fonts.h"
#include "render/panel.h"
#include "termpanes/music_feed.h"

namespace {

MusicWindow* s_music = nullptr;

}  // namespace

MusicWindow* music_window() { return s_music; }
void set_music_window(MusicWindow* m) { s_music = m; }

MusicWindow::MusicWindow(std::function<void()> wake, std::function<void()> timer_rule)
    : wake_(std::move(wake)),
      timer_rule_(std::move(timer_rule)),
      hosts_(panes::music_hosts()),
      pane_(panes::music_sound_player(),
            [this](uint32_t request) {
              const panes::MusicHosts hosts = hosts_;
              const bool started = fetches_.go([this, request, hosts](const base::Context& ctx) {
                auto items = panes::music_fetch(ctx, hosts);
                if (ctx.done()) return;
                {
                  std::lock_guard<std::mutex> lock(mu_);
                  answers_.emplace_back(request, std::move(items));
                }
                wake_();
              });
              // No thread for the fetch: the same failure as a fetch that found nothing.
              if (!started) {
                std::lock_guard<std::mutex> lock(mu_);
                answers_.emplace_back(request, std::vector<panes::MusicItem>{});
              }
            }),
      view_(pane_, hosts_, [this](const std::string& url) {
        if (open_site) open_site(url);
      }) {}

MusicWindow::~MusicWindow() { quit(); }

void MusicWindow::layout(const Term* t) {
  view_.layout(t);
  panel_row();
}

void MusicWindow::rail(const term::TvRect& r) {
  view_.rail(r);
  panel_row();
}

void MusicWindow::panel_row() {
  term::PanelMusic& m = term::panelDraw().g_panel_music;
  const auto& items = pane_.items();
  const int cur = pane_.current();
  m.playing = pane_.want_play() ? 1 : 0;
  m.failed = !pane_.player_message().empty() || !pane_.catalogue_message().empty();
  m.loading = pane_.fetching() ? 1 : 0;
  m.episode = cur >= 0 && cur < int(items.size()) ? items[size_t(cur)].episode : -1;
  m.position_s = pane_.position() > 0 ? unsigned(pane_.position()) : 0;
}

bool MusicWindow::panel_action(int zone) {
  switch (zone) {
    case term::ZONE_MUSIC: view_.toggle(); break;
    case term::ZONE_MUSIC_PREVIOUS: pane_.previous(); break;
    case term::ZONE_MUSIC_NEXT: pane_.next(); break;
    case term::ZONE_MUSIC_PLAY: pane_.play_pause(); break;
    case term::ZONE_MUSIC_STOP: pane_.stop(); break;
    default: return false;
  }
  changed();
  return true;
}

void MusicWindow::take_answers() {
  std::vector<std::pair<uint32_t, std::vector<panes::MusicItem>>> got;
  {
    std::lock_guard<std::mutex> lock(mu_);
    got.swap(answers_);
  }
  if (got.empty()) return;
  for (auto& [request, items] : got) pane_.catalogue_done(request, std::move(items));
  changed();
}

void MusicWindow::tick() {
  take_answers();
  while (pane_.pump(0)) {
  }
  pane_.tick();
  changed();
}

void MusicWindow::changed() {
  // A fetch that could not start answered at once, inside the action.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!answers_.empty()) wake_();
  }
  if (timer_rule_) timer_rule_();
}

std::string MusicWindow::ui_tail() const {
  const bool saved = pane_.saved_pending() && !pane_.saved().audio.empty() && pane_.current() < 0;
  const int playing = saved ? pane_.saved().playing : pane_.want_play() ? 1 : 0;
  const double position = saved ? pane_.saved().position : pane_.position();
  const std::string audio = saved ? pane_.saved().audio : pane_.current_audio();
  char b[96];
  snprintf(b, sizeof b, "visible=%d playing=%d position=%.0f audio=", view_.place.visible ? 1 : 0, playing, position);
  return b + audio;
}

void MusicWindow::restore(bool music, bool visible, panes::MusicSaved saved) {
  if (!music) return;
  term::panelState().g_music_enabled = 1;
  if (!saved.audio.empty()) pane_.restore(std::move(saved));
  if (visible && !view_.place.visible) view_.toggle();
  if (!pane_.fetching() && pane_.items().empty()) pane_.load();
  term::tab_layout();
  changed();
}

void MusicWindow::state(nlohmann::ordered_json& m) const {
  int px[4] = {};
  view_.pixels(px);
  m["visible"] = view_.place.visible && view_.place.placed ? 1 : 0;
  m["px"] = {px[0], px[1], px[2], px[3]};
  auto items = nlohmann::ordered_json::array();
  for (const auto& it : pane_.items())
    items.push_back({{"title", it.title},
                     {"label", it.label},
                     {"episode", it.episode},
                     {"duration", it.duration},
                     {"audio", it.audio}});
  m["items"] = items;
  m["current"] = pane_.current();
  m["want_play"] = pane_.want_play() ? 1 : 0;
  m["position"] = pane_.position();
  m["player_message"] = pane_.player_message();
  m["catalogue_message"] = pane_.catalogue_message();
}

void MusicWindow::quit() {
  fetches_.stop();
  pane_.quit();
}
