// Dictation's recognizer: PocketSphinx's GStreamer element listens to the default sound
// source for one utterance. Its partial hypotheses are the interim text, its final one ends the
// utterance. The pipeline's bus is watched on the UI thread, so every event reaches the app
// there; state changes run on one worker of their own, because loading the model takes a
// second or two and must not hold the window up.
#include <dlfcn.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platgtk/plat.h"

namespace {

// Where Debian's pocketsphinx-en-us puts its model: "<root>/en-us/" holds the acoustic model
// folder "en-us", the language model "en-us.lm.bin" and the dictionary "cmudict-en-us.dict".
constexpr const char* kModelRoot = "/usr/share/pocketsphinx/model";
// The decoder runs behind a queue: under load it falls behind the sound card for a while,
// and sound the source could not hand on would be lost to it. A minute of sound at most.
constexpr guint64 kBehindNs = 60ull * 1000 * 1000 * 1000;
// A dictation whose first five seconds of sound give the decoder no word ends with "no-speech",
// as a recognizer's initial silence time-out ends it; counted in sound decoded, so a decoder that
// falls behind under load does not cut a speaker short.
constexpr guint64 kInitialSilenceNs = 5ull * 1000 * 1000 * 1000;

struct rec_model {
  std::string hmm, lm, dict;
};

// The model a folder of the root holds, when it holds all three parts.
std::optional<rec_model> model_in(const std::string& name) {
  std::string dir = std::string(kModelRoot) + "/" + name;
  rec_model m{dir + "/" + name, dir + "/" + name + ".lm.bin", dir + "/cmudict-" + name + ".dict"};
  if (!plat_is_dir(m.hmm.c_str()) || !plat_path_exists(m.lm.c_str()) || !plat_path_exists(m.dict.c_str()))
    return std::nullopt;
  return m;
}

// The model for a language tag: the tag's language and region ("en-US" is "en-us"), else a
// model of the same language (US English serves "en-GB" better than no dictation at all).
std::optional<rec_model> model_for(std::string_view lang) {
  std::string tag;
  for (char ch : lang.empty() ? std::string_view("en-US") : lang) {
    if (ch == '_') ch = '-';
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-'))
      return std::nullopt;
    tag += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  }
  // The web view names the locale "C.UTF-8" (no language at all) "C": the default, then.
  if (tag == "c" || tag == "posix") tag = "en-us";
  size_t dash = tag.find('-');
  std::string language = tag.substr(0, dash);
  if (language.empty()) return std::nullopt;
  if (dash != std::string::npos) {
    size_t second = tag.find('-', dash + 1);
    if (auto m = model_in(tag.substr(0, second))) return m;
  }
  char names[32][200];
  int n = plat_list_dirs(kModelRoot, names, 32);
  for (int i = 0; i < n; i++) {
    std::string_view name = names[i];
    if (name == language ||
        (name.size() > language.size() && name.starts_with(language) && name[language.size()] == '-'))
      if (auto m = model_in(std::string(name))) return m;
  }
  return std::nullopt;
}

bool have(const char* factory) {
  GstElementFactory* f = gst_element_factory_find(factory);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

// GStreamer with the elements of the pipeline.
bool runtime_ok() {
  if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
  for (const char* f : {"pulsesrc", "audioconvert", "level", "audioresample", "queue", "pocketsphinx", "fakesink"})
    if (!have(f)) return false;
  return true;
}

int native_check() { return runtime_ok() && model_for("en-US") ? 1 : 0; }

// PocketSphinx writes its whole configuration, and a line for each thing it loads or cannot
// decode, to standard error; what we need of its failures reaches the bus as the element's
// error, which we print. Its log is switched off once its library is in the process.
void quiet_recognizer_log() {
  static bool done = false;
  if (done) return;
  void* lib = dlopen("libsphinxbase.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return;
  done = true;
  if (auto set_logfp = reinterpret_cast<void (*)(FILE*)>(dlsym(lib, "err_set_logfp"))) set_logfp(nullptr);
  dlclose(lib);
}

// A state change on the worker: the pipeline goes to READY (the model loads), to PLAYING (the
// microphone opens and the sound flows) or to NULL (and is released).
struct state_job {
  GstElement* pipe;
  GstElement* mic;  // only for PLAYING
  GstState to;
};

void run_state_job(gpointer data, gpointer) {
  auto* job = static_cast<state_job*>(data);
  if (job->mic) gst_element_set_locked_state(job->mic, FALSE);
  if (gst_element_set_state(job->pipe, job->to) == GST_STATE_CHANGE_FAILURE && job->to != GST_STATE_NULL) {
    // An element that failed said why on the bus already; this covers one that did not.
    GstStructure* s = gst_structure_new_empty("vxm-rec-failed");
    gst_element_post_message(job->pipe, gst_message_new_application(GST_OBJECT(job->pipe), s));
  }
  if (job->mic) gst_object_unref(job->mic);
  gst_object_unref(job->pipe);
  delete job;
}

// How much sound the decoder has been given, counted on the streaming thread; once it has had
// the initial silence without a word, the bus hears of it in its order with the hypotheses.
struct heard_clock {
  std::atomic<guint64> ns{0};
  std::atomic<bool> told{false};
};

GstPadProbeReturn on_decoder_input(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* c = static_cast<heard_clock*>(data);
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!b) return GST_PAD_PROBE_OK;
  if (c->ns.load() >= kInitialSilenceNs && !c->told.exchange(true)) {
    GstObject* asr = gst_pad_get_parent(pad);
    if (asr) {
      gst_element_post_message(GST_ELEMENT(asr),
                               gst_message_new_application(asr, gst_structure_new_empty("vxm-rec-silence")));
      gst_object_unref(asr);
    }
  }
  // The decoder takes 16-bit mono at 16 kHz.
  c->ns += GST_BUFFER_DURATION_IS_VALID(b) ? GST_BUFFER_DURATION(b) : gst_buffer_get_size(b) * GST_SECOND / 32000;
  return GST_PAD_PROBE_OK;
}

// A pipeline of the recognizer for one model and one dictation. It is made before it is
// needed and waits with its model loaded and its microphone closed, so that a dictation's
// sound reaches the decoder from its first moment; the dictation that takes it drops it.
struct listener {
  GstElement* pipe = nullptr;
  GstElement* mic = nullptr;
  std::string hmm;
  guint watch = 0;
  int id = 0;           // the dictation it serves, 0 while it waits
  bool broken = false;  // it failed while it waited
};

// The dictation being heard; id 0 when none.
struct recognition {
  int id = 0;
  bool interim = false;
  std::unique_ptr<listener> ear;
  bool listening = false;  // "start" was sent: the sound flows
  std::string last;        // the last text heard
};

// The recognizer of this app, touched on the UI thread only (the native check's answer is
// made on a thread of its own and only read through its future).
struct recognizer {
  plat_rec_event_fn hook = nullptr;
  std::shared_future<int> native;
  // One thread, so that a pipeline's changes run in the order they were asked for.
  GThreadPool* states = nullptr;
  recognition now;
  std::unique_ptr<listener> waiting;
  std::optional<rec_model> model;  // the one the next dictation most likely wants
};
recognizer g_rec;

void send(int id, const char* ev, const char* text = "", int final = 0, double conf = 0, const char* error = "") {
  if (g_rec.hook) g_rec.hook(id, ev, text, final, conf, error);
}

void push_state(GstElement* pipe, GstState to, GstElement* mic = nullptr) {
  if (!g_rec.states) g_rec.states = g_thread_pool_new(run_state_job, nullptr, 1, FALSE, nullptr);
  gst_object_ref(pipe);
  if (mic) gst_object_ref(mic);
  auto* job = new state_job{pipe, mic, to};
  if (!g_rec.states || !g_thread_pool_push(g_rec.states, job, nullptr)) run_state_job(job, nullptr);
}

void drop(std::unique_ptr<listener>& l) {
  if (!l) return;
  if (l->watch) g_source_remove(l->watch);
  push_state(l->pipe, GST_STATE_NULL);
  gst_object_unref(l->mic);
  gst_object_unref(l->pipe);
  l.reset();
}

gboolean on_bus(GstBus*, GstMessage* m, gpointer data);

GstElement* make_pipeline(const rec_model& m, const char* src) {
  std::string desc = std::string(src) +
                     " ! audioconvert ! level name=meter interval=100000000 post-messages=true ! audioresample ! "
                     "queue name=behind ! pocketsphinx name=asr ! fakesink sync=false";
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  if (err) {
    fprintf(stderr, "vexmoor-app: dictation: %s\n", err->message);
    g_error_free(err);
    if (pipe) gst_object_unref(pipe);
    return nullptr;
  }
  quiet_recognizer_log();
  GstElement* behind = gst_bin_get_by_name(GST_BIN(pipe), "behind");
  GstElement* asr = gst_bin_get_by_name(GST_BIN(pipe), "asr");
  if (behind) g_object_set(behind, "max-size-time", kBehindNs, "max-size-buffers", 0u, "max-size-bytes", 0u, nullptr);
  if (asr) g_object_set(asr, "hmm", m.hmm.c_str(), "lm", m.lm.c_str(), "dict", m.dict.c_str(), nullptr);
  bool ok = behind && asr;
  if (behind) gst_object_unref(behind);
  if (asr) gst_object_unref(asr);
  if (!ok) {
    gst_object_unref(pipe);
    return nullptr;
  }
  return pipe;
}

// A listener for the model, its model loading on the worker; none when the pipeline cannot
// be made.
std::unique_ptr<listener> make_listener(const rec_model& m) {
  GstElement* pipe = make_pipeline(m, "pulsesrc name=mic client-name=\"Vexmoor Dictation\"");
  if (!pipe) return nullptr;
  auto l = std::make_unique<listener>();
  l->pipe = pipe;
  l->hmm = m.hmm;
  l->mic = gst_bin_get_by_name(GST_BIN(pipe), "mic");
  GstElement* asr = gst_bin_get_by_name(GST_BIN(pipe), "asr");
  GstPad* in = asr ? gst_element_get_static_pad(asr, "sink") : nullptr;
  if (!l->mic || !in) {
    if (in) gst_object_unref(in);
    if (asr) gst_object_unref(asr);
    if (l->mic) gst_object_unref(l->mic);
    gst_object_unref(pipe);
    return nullptr;
  }
  gst_pad_add_probe(
      in, GST_PAD_PROBE_TYPE_BUFFER, on_decoder_input, new heard_clock,
      +[](gpointer c) { delete static_cast<heard_clock*>(c); });
  gst_object_unref(in);
  gst_object_unref(asr);
  // The microphone stays closed while the rest waits ready: nobody is listened to between
  // dictations, and a sound server started again since is found anew.
  gst_element_set_locked_state(l->mic, TRUE);
  GstBus* bus = gst_element_get_bus(pipe);
  l->watch = gst_bus_add_watch(bus, on_bus, l.get());
  gst_object_unref(bus);
  push_state(pipe, GST_STATE_READY);
  return l;
}

// Has a listener wait for the model the next dictation most likely wants.
void wait_ready() {
  if (!g_rec.model || (g_rec.waiting && !g_rec.waiting->broken && g_rec.waiting->hmm == g_rec.model->hmm)) return;
  drop(g_rec.waiting);
  g_rec.waiting = make_listener(*g_rec.model);
}

// Stops hearing without a word to the page; with `again`, a listener waits for the next one.
void teardown(bool again = true) {
  drop(g_rec.now.ear);
  g_rec.now = recognition{};
  if (again) wait_ready();
}

// "start" (and "audiostart") once the sound flows, so that what is said from "start" on is
// heard whole.
void listening() {
  recognition& r = g_rec.now;
  if (r.listening) return;
  r.listening = true;
  send(r.id, "start");
  send(r.id, "audiostart");
}

// Ends the dictation in progress: the error word when one is given, else the final text
// (what was heard last when the recognizer gave none), else "no-speech"; then "end".
void finish(const char* word, const std::string& final_text = "", double conf = 0) {
  int id = g_rec.now.id;
  if (!id) return;
  std::string text = final_text.empty() ? g_rec.now.last : final_text;
  if (final_text.empty()) conf = 0;
  bool started = g_rec.now.listening;
  teardown();
  if (!started) send(id, "start");
  if (word) send(id, "error", "", 0, 0, word);
  else if (text.empty()) send(id, "error", "", 0, 0, "no-speech");
  else send(id, "result", text.c_str(), 1, conf);
  send(id, "end");
}

// The loudest channel's peak of a "level" message, 0..1.
double peak_of(const GstStructure* s) {
  const GValue* v = gst_structure_get_value(s, "peak");
  // The element still gives its channels as a GValueArray.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!v || !G_VALUE_HOLDS(v, g_value_array_get_type())) return 0;
  auto* list = static_cast<GValueArray*>(g_value_get_boxed(v));
  double db = -200;
  for (guint i = 0; list && i < list->n_values; i++)
    if (G_VALUE_HOLDS_DOUBLE(&list->values[i])) db = std::max(db, g_value_get_double(&list->values[i]));
  G_GNUC_END_IGNORE_DEPRECATIONS
  double amp = std::pow(10.0, db / 20.0);
  return amp < 0 ? 0 : amp > 1 ? 1 : amp;
}

// The element gives its posterior probability in the decoder's log domain (base 1.0001),
// carried as a 32-bit value in a wider field.
double confidence_of(const GstStructure* s) {
  const GValue* v = gst_structure_get_value(s, "confidence");
  long long raw = 0;
  if (v && G_VALUE_HOLDS_LONG(v)) raw = g_value_get_long(v);
  else if (v && G_VALUE_HOLDS_INT(v)) raw = g_value_get_int(v);
  auto logp = static_cast<int32_t>(static_cast<uint32_t>(raw));
  if (logp >= 0) return 0;
  double p = std::exp(static_cast<double>(logp) * std::log(1.0001));
  return p > 1 ? 1 : p;
}

void on_element(const GstStructure* s) {
  recognition& r = g_rec.now;
  if (gst_structure_has_name(s, "level")) {
    listening();
    send(r.id, "level", "", 0, peak_of(s));
    return;
  }
  if (!gst_structure_has_name(s, "pocketsphinx")) return;
  listening();
  const char* hyp = gst_structure_get_string(s, "hypothesis");
  std::string text = hyp ? hyp : "";
  gboolean final = FALSE;
  gst_structure_get_boolean(s, "final", &final);
  if (final) {
    finish(nullptr, text, confidence_of(s));
    return;
  }
  if (text.empty()) return;
  r.last = text;
  if (r.interim) send(r.id, "result", text.c_str(), 0, 0);
}

gboolean on_bus(GstBus*, GstMessage* m, gpointer data) {
  auto* l = static_cast<listener*>(data);
  const bool failed = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR ||
                      (GST_MESSAGE_TYPE(m) == GST_MESSAGE_APPLICATION && gst_message_has_name(m, "vxm-rec-failed"));
  if (!l->id || l->id != g_rec.now.id) {
    // A failure while it waits is told to the dictation that would take it: it makes its own.
    if (failed) l->broken = true;
    if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
  }
  switch (GST_MESSAGE_TYPE(m)) {
    case GST_MESSAGE_ELEMENT:
      if (const GstStructure* s = gst_message_get_structure(m)) on_element(s);
      break;
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gst_message_parse_error(m, &err, nullptr);
      const char* from = GST_MESSAGE_SRC(m) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(m)) : "";
      fprintf(stderr, "vexmoor-app: dictation: %s: %s\n", from, err ? err->message : "error");
      if (err) g_error_free(err);
      // A decoder that cannot take its model cannot hear this language; anything else is
      // the sound that does not come.
      if (l->id && l->id == g_rec.now.id) finish(strcmp(from, "asr") == 0 ? "language-not-supported" : "audio-capture");
      break;
    }
    case GST_MESSAGE_APPLICATION:
      if (gst_message_has_name(m, "vxm-rec-failed")) finish("audio-capture");
      // Nothing said in the first seconds of sound: the dictation ends as the time-out of
      // a recognizer does.
      else if (gst_message_has_name(m, "vxm-rec-silence") && g_rec.now.last.empty()) finish("no-speech");
      break;
    case GST_MESSAGE_EOS: finish(nullptr); break;
    default: break;
  }
  // The watch goes with its listener; returning true keeps it until then.
  return G_SOURCE_CONTINUE;
}

}  // namespace

void plat_rec_set_hook(plat_rec_event_fn fn) { g_rec.hook = fn; }

void plat_rec_warm() {
  if (g_rec.native.valid()) return;
  g_rec.native = std::async(std::launch::async, [] {
                   int ok = native_check();
                   // The first dictation finds its model loaded.
                   if (ok)
                     g_idle_add(
                         +[](gpointer) -> gboolean {
                           if (!g_rec.model) g_rec.model = model_for("en-US");
                           if (!g_rec.now.id) wait_ready();
                           return G_SOURCE_REMOVE;
                         },
                         nullptr);
                   return ok;
                 }).share();
}

int plat_rec_native() {
  if (!g_rec.native.valid()) g_rec.native = std::async(std::launch::async, native_check).share();
  return g_rec.native.get();
}

void plat_rec_start(int id, const char* lang, int interim) {
  if (g_rec.now.id) teardown(false);
  if (!id) return;
  g_rec.now.id = id;
  g_rec.now.interim = interim != 0;
  if (!plat_rec_native()) {
    finish("service-not-allowed");
    return;
  }
  auto model = model_for(lang ? lang : "");
  if (!model) {
    finish("language-not-supported");
    return;
  }
  g_rec.model = model;
  wait_ready();
  if (!g_rec.waiting) {
    finish("audio-capture");
    return;
  }
  g_rec.now.ear = std::move(g_rec.waiting);
  listener& l = *g_rec.now.ear;
  l.id = id;
  push_state(l.pipe, GST_STATE_PLAYING, l.mic);
}

void plat_rec_stop(int id, int abort) {
  if (!id || id != g_rec.now.id) return;
  if (abort) teardown();
  else finish(nullptr);
}

int plat_rec_probe(char* verdict, size_t size) {
  auto say = [&](const char* v, int r) {
    snprintf(verdict, size, "%s", v);
    return r;
  };
  if (!runtime_ok()) return say("no-runtime", 1);
  auto model = model_for("en-US");
  // Two seconds of silence through the decoder: the model loads and the decoder runs.
  GstElement* pipe =
      model ? make_pipeline(*model, "audiotestsrc wave=silence num-buffers=20 samplesperbuffer=1600") : nullptr;
  if (!pipe) return say("no-recognizer", 1);
  int r = 1;
  const char* v = "no-recognizer";
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    GstBus* bus = gst_element_get_bus(pipe);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!m) v = "timeout";
    else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) v = "ok", r = 0;
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return say(v, r);
}
