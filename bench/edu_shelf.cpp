// The RED UVE page's shelf of GitHub repositories, drawn from one "edu.gh_repos" answer: 1000
// repositories against 10 (goal: within 2x, since only the rows near the visible part are
// built). The embedded page in a WebKit view of its own (run it under an X server: edu_shelf.sh);
// each round hands the page the answer and times the drawing up to a finished layout.
// Interleaved rounds, medians, one "bench-row:" line. Reports only; nothing here fails.
//
//   bench_edu_shelf [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "edu.h"

namespace {

// One drawing of the shelf with `n` repositories, as the page answers: milliseconds and the rows
// built, "ms rows" (the time of one drawing).
const char* kRound = R"JS(
const S = EDU.state;
Object.assign(S.gh, { phase: "done", installed: true, signedIn: true, user: "bench", error: "", asked: true });
if (S.section !== "repos") EDU.show("repos");
const langs = ["C", "Go", "Python", "Rust", "TypeScript"], now = Date.now(), repos = [];
for (let i = 0; i < n; i++)
  repos.push({ owner: "bench", name: "repo-" + i, description: "Repository number " + i, language: langs[i % 5],
               private: i % 3 === 0, fork: i % 7 === 0, archived: false,
               pushedAt: new Date(now - i * 86400000 * 3).toISOString(), url: "https://github.com/bench/repo-" + i });
const text = JSON.stringify({ t: "edu.gh_repos", ok: true, repos });
// The page's clock is coarse (a millisecond), so one round is five drawings.
const t0 = performance.now();
for (let k = 0; k < 5; k++) {
  S.repos = { phase: "loading", list: [], error: "", timer: 0 };
  EDU.onHost(text);
  void document.body.offsetHeight;
}
const ms = (performance.now() - t0) / 5;
return ms.toFixed(3) + " " + document.querySelectorAll("#shelf .vrow").length;
)JS";

struct call {
  GMainLoop* loop;
  std::string out;
};

void done(GObject* view, GAsyncResult* res, gpointer data) {
  auto* c = static_cast<call*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (v) {
    char* s = jsc_value_to_string(v);
    c->out = s;
    g_free(s);
    g_object_unref(v);
  } else {
    c->out = std::string("error ") + (err ? err->message : "?");
    g_clear_error(&err);
  }
  g_main_loop_quit(c->loop);
}

std::string round_of(WebKitWebView* view, GMainLoop* loop, int n) {
  call c{loop, ""};
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "n", "i", n);
  webkit_web_view_call_async_javascript_function(view, kRound, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
                                                 done, &c);
  g_main_loop_run(loop);
  return c.out;
}

void loaded(WebKitWebView*, WebKitLoadEvent e, gpointer loop) {
  if (e == WEBKIT_LOAD_FINISHED) g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
  gtk_init(&argc, &argv);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  gtk_widget_show_all(w);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), loop);
  // The page fetches nothing; the base only gives it an origin for its stored items.
  webkit_web_view_load_html(view, desk_edu_html(), "http://127.0.0.1/");
  g_main_loop_run(loop);

  const int sizes[2] = {10, 1000};
  std::vector<double> ms[2];
  int rows[2] = {0, 0};
  for (int n : sizes) round_of(view, loop, n);  // warm-up: the section, the script's first runs
  for (int r = 0; r < rounds; r++)
    for (int k = 0; k < 2; k++) {
      int i = r % 2 ? 1 - k : k;  // the order alternates
      std::string out = round_of(view, loop, sizes[i]);
      double t = 0;
      if (sscanf(out.c_str(), "%lf %d", &t, &rows[i]) != 2) {
        fprintf(stderr, "edu shelf: %s\n", out.c_str());
        return 0;
      }
      ms[i].push_back(t);
    }
  double small = median(ms[0]), big = median(ms[1]);
  printf("edu shelf, %d repositories: %.2f ms, %d rows built; %d repositories: %.2f ms, %d rows built (median of %d)\n",
         sizes[1], big, rows[1], sizes[0], small, rows[0], rounds);
  printf("bench-row: RED UVE shelf drawn, 1000 repositories (goal: within 2x of 10) | %.2f ms | %.2f ms | %.2fx\n", big,
         small, big > 0 ? small / big : 0);
  return 0;
}
