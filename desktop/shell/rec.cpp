// Dictation: the page script that gives pages a speech-recognition class, the page's start,
// stop and abort, the events back to the page, the platform's recognizer behind them, and the
// test hook's recognizer that "hears" lines of a file.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "text.h"
#include "deskenv.h"
#include "deskjson.h"
#include "platgtk/plat.h"
#include "rec.h"
#include "post.h"

namespace {

int g_rec_live = 0;
int g_rec_fake = -1;  // decided once
int g_rec_line = 0;
// Ids instead of flags: a stop meant for dictation 3 leaves the run of dictation 4 alone, and
// nothing has to be reset between runs. They are atomic because the worker polls them while they
// are set elsewhere.
std::atomic<int> g_rec_stop_id{0};
std::atomic<int> g_rec_abort_id{0};

// The page's speech-recognition class over the app's "rec.*" messages.
const char kRecJs[] = R"JS((function(){
if(window.top!==window||!(window.chrome&&chrome.webview)||window.__vxmRec!==undefined)return;
var W=chrome.webview,next=1,live={},P=new WeakMap();
var EV=['start','end','error','result','nomatch','audiostart','audioend','soundstart','soundend','speechstart','speechend'];
function mk(type,f){var e=new Event(type);for(var k in f)Object.defineProperty(e,k,{value:f[k],enumerable:true,writable:false});return e;}
function fire(r,type,f){var e=mk(type,f||{}),h=r['on'+type];
 if(typeof h==='function'){try{h.call(r,e);}catch(x){setTimeout(function(){throw x;},0);}}
 r.dispatchEvent(e);}
function end(r){var p=P.get(r);p.done=true;delete live[p.id];r.level=0;fire(r,'end');}
function list(a){a.item=function(i){return a[i]||null;};return a;}
class VxmRec extends EventTarget{
 constructor(){super();this.lang='';this.continuous=false;this.interimResults=false;this.maxAlternatives=1;
  this.grammars=null;this.level=0;for(var i=0;i<EV.length;i++)this['on'+EV[i]]=null;
  P.set(this,{id:0,done:true,finals:[]});}
 start(){var p=P.get(this);
  if(!p.done)throw new DOMException('recognition has already started','InvalidStateError');
  for(var k in live)if(live[k]!==this)live[k].abort();
  p.id=next++;p.done=false;p.finals=[];live[p.id]=this;
  W.postMessage({t:'rec.start',id:p.id,lang:String(this.lang||navigator.language||'en-US'),
   interim:!!this.interimResults,continuous:!!this.continuous});}
 stop(){var p=P.get(this);if(!p.done)W.postMessage({t:'rec.stop',id:p.id});}
 abort(){var p=P.get(this);if(p.done)return;W.postMessage({t:'rec.abort',id:p.id});
  fire(this,'error',{error:'aborted',message:''});end(this);}
}
W.addEventListener('message',function(e){var m=e.data;
 if(typeof m==='string'){try{m=JSON.parse(m);}catch(x){return;}}
 if(!m||m.t!=='rec')return;var r=live[m.id];if(!r)return;var p=P.get(r);if(p.done)return;
 if(m.ev==='start'||m.ev==='audiostart'||m.ev==='speechstart')fire(r,m.ev);
 else if(m.ev==='level'){var v=+m.v||0;r.level=v<0?0:v>1?1:v;}
 else if(m.ev==='result'){var alt={transcript:String(m.text||''),confidence:+m.conf||0};
  var res=list([alt]);res.isFinal=m.final===true;res.length=1;
  var all=list(p.finals.concat([res])),at=p.finals.length;if(res.isFinal)p.finals.push(res);
  if(res.isFinal||r.interimResults)fire(r,'result',{results:all,resultIndex:at});}
 else if(m.ev==='error')fire(r,'error',{error:m.error||'aborted',message:m.message||''});
 else if(m.ev==='end')end(r);});
window.addEventListener('pagehide',function(){for(var k in live)live[k].abort();});
try{Object.defineProperty(window,'SpeechRecognition',{value:VxmRec,writable:true,configurable:true});}catch(e){}
try{Object.defineProperty(window,'webkitSpeechRecognition',{value:VxmRec,writable:true,configurable:true});}catch(e){}
try{Object.defineProperty(window,'__vxmRec',{value:'desk'});}catch(e){}
})();)JS";

// One event of the stand-in recognizer, as the page would get it (each text within the
// limit the page's events keep).
struct rec_fake_event {
  int id;
  std::string ev, error;
  int final;
  std::string text;
};

bool fake_on() {
  if (g_rec_fake < 0) {
    const desk_env_values& e = desk_env();
    g_rec_fake = e.test_hooks.text.starts_with('1') && e.voice_say.given() ? 1 : 0;
  }
  return g_rec_fake == 1;
}

void rec_fake_deliver(const rec_fake_event& e) {
  // For a "level" event this number is the loudness, not a confidence; rec_event_json sends it as
  // "v". Interim results carry 0.
  double conf = e.ev == "result" && e.final ? 0.92 : e.ev == "level" ? 0.6 : 0;
  desk_rec_event(e.id, e.ev.c_str(), e.text.c_str(), e.final, conf, e.error.c_str());
}

void fake_send(int id, const char* ev, const char* text = "", int final = 0, const char* error = "") {
  // Everything is copied into strings because the caller's text, such as `heard`, changes or is
  // gone before the UI thread gets to the event.
  rec_fake_event e{id, std::string(ev).substr(0, 15), std::string(error).substr(0, 31), final,
                   std::string(text).substr(0, 599)};
  desk_post_ui([e = std::move(e)] { rec_fake_deliver(e); });
}

bool aborted(int id) { return g_rec_abort_id.load() == id; }
bool stopped(int id) { return g_rec_stop_id.load() == id; }

// Plays one line with pauses, on a worker. A line "!name" reports that error, an empty one reports
// "no-speech", and any other is heard word by word, with the interim text growing each time. A
// trailing " ..." keeps the dictation open until it is stopped.
void rec_fake_run(int id, std::string text, bool cont) {
  fake_send(id, "start");
  plat_sleep_ms(40);
  if (!text.empty() && text[0] == '!') {
    plat_sleep_ms(200);
    fake_send(id, "error", "", 0, text.substr(1, 31).c_str());
    fake_send(id, "end");
    return;
  }
  fake_send(id, "audiostart");
  bool open = false;
  // "hello world ..." is heard as "hello world". The line must be longer than the mark itself, so
  // " ..." alone is taken as a word.
  if (text.size() > 4 && text.compare(text.size() - 4, 4, " ...") == 0) {
    text.resize(text.size() - 4);
    open = true;
  }
  if (text.empty()) {
    plat_sleep_ms(300);
    fake_send(id, "error", "", 0, "no-speech");
    fake_send(id, "end");
    return;
  }
  std::string heard;
  size_t at = 0;
  while (at <= text.size()) {
    size_t sp = text.find(' ', at);
    std::string word = text.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
    // Going one past the end stops the loop after the last word: for "a b" (3 bytes), `at` runs 0,
    // 2, 4. Double spaces give empty words, skipped below.
    at = sp == std::string::npos ? text.size() + 1 : sp + 1;
    if (word.empty()) continue;
    // An abort leaves without an "end" event because the id is no longer live by then and the
    // event would be dropped. A stop only ends the listening, so the words heard so far still go
    // out as the final result.
    if (aborted(id)) return;
    if (stopped(id)) break;
    plat_sleep_ms(90);
    std::string next = heard.empty() ? word : heard + " " + word;
    if (next.size() <= 599) heard = next;
    fake_send(id, "level");
    fake_send(id, "result", heard.c_str(), 0);
  }
  if (!open && !cont) {
    // A pause of 15 times 20 ms, 0.3 s in all, before the final result.
    for (int t = 0; t < 15 && !aborted(id); t++) plat_sleep_ms(20);
  } else {
    // Waits for a stop for at most 3000 times 20 ms, one minute. It also watches for the app's
    // end, since workers are joined then and this one would hold that up.
    for (int t = 0; t < 3000 && !stopped(id) && !aborted(id) && !plat_stopping(); t++) plat_sleep_ms(20);
  }
  if (aborted(id)) return;
  if (heard.empty()) fake_send(id, "error", "", 0, "no-speech");
  else fake_send(id, "result", heard.c_str(), 1);
  fake_send(id, "end");
}

// The text of line `n` of the lines file, "!no-speech" when it has no such line.
std::string say_line(int n) {
  std::string all = read_text(desk_env().voice_say.text, 65536);
  size_t at = 0;
  for (int i = 0; i < n; i++) {
    size_t nl = all.find('\n', at);
    if (nl == std::string::npos) return "!no-speech";
    at = nl + 1;
  }
  if (at >= all.size()) return "!no-speech";
  size_t nl = all.find('\n', at);
  std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > 599) line.resize(599);
  return line;
}

void native_start(int id, const std::string& lang, bool interim) {
  // The hook is in place before the recognizer starts, so its first event already has somewhere to
  // go.
  plat_rec_set_hook(desk_rec_event);
  plat_rec_start(id, lang.empty() ? "en-US" : lang.c_str(), interim ? 1 : 0);
}

}  // namespace

int rec_msg_id(const char* json) { return jint(desk_json_read(json ? json : ""), "id", 0); }

void desk_rec_warm() {
  if (!fake_on()) plat_rec_warm();
}

int desk_rec_on() { return fake_on() || plat_rec_native() ? 1 : 0; }

// The script may be added to a page more than once: it does nothing in a frame, without the web
// view's message channel, or when its `__vxmRec` mark is already there.
const char* desk_rec_script() { return kRecJs; }

// The live id is cleared before the recognizer is told, so events still on their way are dropped
// by desk_rec_event. The page gets no "end" from here.
void desk_rec_drop() {
  int id = g_rec_live;
  g_rec_live = 0;
  if (!id) return;
  if (fake_on()) g_rec_abort_id = id;
  else plat_rec_stop(id, 1);
}

// Each event carries only its own fields: "start" has just the id and name, "result" adds text,
// final and conf, and "error" adds a code that falls back to "aborted" when empty.
std::string rec_event_json(int id, const char* ev, const char* text, int final, double conf, const char* error) {
  jout w;
  w.obj().str("t", "rec").num("id", id).str("ev", ev);
  if (!strcmp(ev, "result"))
    w.str("text", jcut(text ? text : "", 1300)).flag("final", final != 0).fixed("conf", conf, 3);
  else if (!strcmp(ev, "level")) w.fixed("v", conf, 3);
  else if (!strcmp(ev, "error")) w.str("error", jcut(error && *error ? error : "aborted", 31));
  return w.end().take();
}

void desk_rec_event(int id, const char* ev, const char* text, int final, double conf, const char* error) {
  if (!id || id != g_rec_live) return;
  // The "end" itself still goes to the page; whatever comes later under this id is dropped.
  if (!strcmp(ev, "end")) g_rec_live = 0;
  plat_web_post(rec_event_json(id, ev, text, final, conf, error).c_str());
}

void desk_rec_message(const char* t, const nlohmann::json& msg) {
  int id = jint(msg, "id", 0);
  // 0 stands for "no dictation" in g_rec_live, so it can't be an id.
  if (!id) return;
  if (!strcmp(t, "rec.start")) {
    // A new start replaces a dictation still running; its late events no longer match the live id.
    if (g_rec_live) {
      if (fake_on()) g_rec_abort_id = g_rec_live;
      else plat_rec_stop(g_rec_live, 1);
    }
    g_rec_live = id;
    if (fake_on()) {
      bool cont = jtrue(msg, "continuous");
      std::string line = say_line(g_rec_line++).substr(0, 599);
      desk_worker([id, line = std::move(line), cont] { rec_fake_run(id, line, cont); });
    } else {
      native_start(id, jstr(msg, "lang").substr(0, 39), jtrue(msg, "interim"));
    }
  } else if (id == g_rec_live) {
    // An abort silences the dictation at once by clearing the live id. A stop leaves it live,
    // because the final result and the "end" still have to pass desk_rec_event.
    if (!strcmp(t, "rec.abort")) {
      g_rec_live = 0;
      if (fake_on()) g_rec_abort_id = id;
      else plat_rec_stop(id, 1);
    } else if (fake_on()) {
      g_rec_stop_id = id;
    } else {
      plat_rec_stop(id, 0);
    }
  }
}

int desk_win_rec_probe(char* buf, size_t size) {
  char verdict[40];
  int r = plat_rec_probe(verdict, sizeof verdict);
  snprintf(buf, size, "rec-probe native=%d compile=%s\n", plat_rec_native(), verdict);
  return r;
}
