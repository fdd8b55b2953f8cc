// Page driver for the desktop app's GUI tests, appended to the page script through
// VEXMOOR_DESK_TEST_SCRIPT. It runs in the top page only, reads steps from the devservice's
// queue "page" (a terminal tab's page also from "term") and writes what the page receives from
// the app to the test log.
(function(){
var SVC='@SERVICE@';
// This document's own mark: a page that stays answers with the mark it had.
var DOC=Math.random().toString(36).slice(2);
// One log request at a time, so the log keeps the order in which things happened.
var logged=Promise.resolve();
function log(o){var b=JSON.stringify(o);logged=logged.then(function(){return fetch(SVC+'/test/log',{method:'POST',headers:{'Content-Type':'application/json'},body:b});}).catch(function(){});}
function where(){return location.href.indexOf(SVC)===0?location.href.slice(SVC.length):location.href.slice(0,40);}
function wire(){
 if(!(window.chrome&&chrome.webview))return;
 chrome.webview.addEventListener('message',function(e){
  var o={drive:where(),host:e.data};
  // The log's objects lose their key order; a sessions row's order is kept as a list.
  if(e.data&&e.data.t==='others'&&e.data.sessions&&e.data.sessions[0])o.order=Object.keys(e.data.sessions[0]);
  log(o);});
}
// Dictation as a page uses it: one recognizer, its events into the test log. A step may
// stop or abort it at the first event of a kind ("stopAt", "abortAt"; an interim result for
// "result"), as a person pressing the button then would.
function rec(s){
 var R=window.webkitSpeechRecognition;
 if(!R){log({rec:'missing'});return;}
 var r=window.__driveRec;
 if(!r){
  r=window.__driveRec=new R();
  ['start','audiostart','result','error','end'].forEach(function(n){r.addEventListener(n,function(e){
   var o={rec:n,level:r.level};
   if(n==='result'){var x=e.results[e.results.length-1];o.text=x[0].transcript;o.final=x.isFinal;o.conf=x[0].confidence;o.index=e.resultIndex;}
   if(n==='error')o.error=e.error;
   log(o);
   var st=window.__driveRecStep||{};
   if(st.acted||(n==='result'&&o.final))return;
   if(st.stopAt===n){st.acted=true;r.stop();log({rec:'stopped'});}
   else if(st.abortAt===n){st.acted=true;r.abort();log({rec:'aborted'});}
  });});
 }
 window.__driveRecStep=s;
 r.interimResults=s.interim!==false;
 r.lang=s.lang||'';
 try{r.start();}catch(e){log({rec:'throw',name:e.name,message:e.message});}
 if(s.twice){try{r.start();}catch(e){log({rec:'throw',name:e.name,message:e.message});}}
}
// Each way a page's own script can leave for an address without a person's click.
function leave(s){
 var u=s.url;
 if(s.how==='href')location.href=u;
 else if(s.how==='assign')location.assign(u);
 else if(s.how==='replace')location.replace(u);
 else if(s.how==='submit'){
  var f=document.createElement('form'),i=document.createElement('input');
  f.method='post';f.action=u;f.style.display='none';i.name='q';i.value='secret';
  f.appendChild(i);document.body.appendChild(f);f.submit();
 }
 else if(s.how==='click'){var a=document.createElement('a');a.href=u;a.style.display='none';document.body.appendChild(a);a.click();}
 else if(s.how==='meta'){var m=document.createElement('meta');m.httpEquiv='refresh';m.content='0;url='+u;document.head.appendChild(m);}
}
function run(s){
 if(s.do==='post')chrome.webview.postMessage(s.msg);
 // Several messages in one go, as a page that asks for a thing and places it at once.
 else if(s.do==='posts')s.msgs.forEach(function(m){chrome.webview.postMessage(m);});
 else if(s.do==='nav')location.href=s.url;
 else if(s.do==='reload')location.reload();
 else if(s.do==='push')history.pushState({},'',s.path);
 else if(s.do==='open')window.open(s.url);
 else if(s.do==='frame'){
  var g=document.createElement('iframe');
  g.src=s.url;
  g.style.cssText='position:fixed;left:0;top:0;width:100%;height:100%;border:0;z-index:9';
  document.body.appendChild(g);
 }
 else if(s.do==='iframe-post'){
  var f=document.createElement('iframe');
  // A sandboxed frame has an origin of its own; a same-origin one shares the page's.
  if(!s.same)f.setAttribute('sandbox','allow-scripts');
  var m=JSON.stringify(s.msg).replace(/</g,'\\u003c');
  f.srcdoc='<script>var m='+m+';var r=[];'+
   'try{chrome.webview.postMessage(m);r.push("own channel")}catch(e){}'+
   'try{parent.chrome.webview.postMessage(m);r.push("parent channel")}catch(e){}'+
   'try{parent.document.dispatchEvent(new CustomEvent("__vxmpost",{detail:JSON.stringify(m)}));r.push("parent event")}catch(e){}'+
   'try{webkit.messageHandlers.vxm.postMessage(JSON.stringify(m));r.push("handler")}catch(e){}'+
   'try{var p=parent.document.querySelector("vxm-port");p.dispatchEvent(new CustomEvent("__vxmpost",{detail:JSON.stringify(m)}));r.push("port")}catch(e){}'+
   'fetch("'+SVC+'/test/log",{method:"POST",headers:{"Content-Type":"application/json"},body:JSON.stringify({iframe:r})});<\/script>';
  document.body.appendChild(f);
 }
 else if(s.do==='rec')rec(s);
 else if(s.do==='leave')leave(s);
 log({drive:where(),did:s.do,id:s.msg&&s.msg.id,doc:DOC,console:window.vxmDeskConsole||null,nav:typeof navigation});
}
function poll(q){
 var again=function(ms){setTimeout(function(){poll(q);},ms);};
 fetch(SVC+'/test/next?to='+q).then(function(r){return r.status===200?r.json():null;}).then(function(s){
  if(s)run(s);again(s?20:100);
 }).catch(function(){again(300);});
}
// A terminal tab's page also takes the steps of the queue "term", which only it reads.
function start(){wire();log({drive:where(),ev:'driver',doc:DOC,console:window.vxmDeskConsole||null,panes:typeof vxmDesk==='object'?vxmDesk.panes:null});poll('page');if(window.vxmDeskConsole)poll('term');}
if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',start);else start();
})();
