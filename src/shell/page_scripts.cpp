#include "page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace yvo::shell {

namespace {

std::string js_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Runs only in the top frame of our origin; the key stays inside the closure.
constexpr const char* kBridgeTemplate = R"JS((function () {
  if (window.top !== window || location.protocol !== @SCHEME@ + ':' || location.host !== @HOST@) return;
  var KEY = @KEY@;
  var ENDPOINT = @ENDPOINT@;
  var CHANNEL = @CHANNEL@;
  var queue = [];
  var ready = false;
  function bytesOf(v) {
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  }
  function isBytes(v) { return v instanceof ArrayBuffer || ArrayBuffer.isView(v); }
  function toJson(v) {
    return JSON.stringify(v, function (_k, val) {
      if (val instanceof Map) return Object.fromEntries(val);
      if (isBytes(val)) return Array.from(bytesOf(val));
      return val;
    });
  }
  function randomId() { return crypto.getRandomValues(new Uint32Array(1))[0].toString(); }
  // Taken before any page script runs, so no later script can stand in for the channel.
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[CHANNEL];
  var postToChannel = channel ? Function.prototype.call.bind(channel.postMessage, channel) : null;
  // Set once a POST fails; from then on this page talks to the shell over the channel only.
  var useChannel = false;
  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function outcome(ok, value) { if (ok) return value; throw value; }
  function prepare(args, options) {
    var raw = isBytes(args);
    var headers = {
      'Content-Type': raw ? 'application/octet-stream' : 'application/json',
      'X-Shell-Key': KEY,
      'X-Shell-Callback': randomId(),
      'X-Shell-Error': randomId()
    };
    if (options && options.headers) {
      var extra = options.headers instanceof Headers ? Object.fromEntries(options.headers.entries()) : options.headers;
      Object.keys(extra).forEach(function (name) { headers[name] = String(extra[name]); });
    }
    return { headers: headers, body: raw ? bytesOf(args) : toJson(args === undefined ? {} : args) };
  }
  function overChannel(command, call) {
    var bytes = typeof call.body === 'string' ? new TextEncoder().encode(call.body) : call.body;
    return postToChannel({ command: command, headers: call.headers, body: toBase64(bytes) }).then(function (answer) {
      var bytes = fromBase64(answer.body);
      var type = answer.type;
      var value = type.indexOf('application/json') === 0 ? JSON.parse(new TextDecoder().decode(bytes))
        : type.indexOf('text/plain') === 0 ? new TextDecoder().decode(bytes) : bytes.buffer;
      return outcome(answer.ok === true, value);
    });
  }
  function overPost(command, call) {
    return fetch(ENDPOINT + encodeURIComponent(command), { method: 'POST', headers: call.headers, body: call.body })
      .then(function (res) {
        var ok = res.headers.get('X-Shell-Outcome') === 'ok';
        var type = res.headers.get('Content-Type') || '';
        var read = type.indexOf('application/json') === 0 ? res.json()
          : type.indexOf('text/plain') === 0 ? res.text() : res.arrayBuffer();
        return read.then(function (value) { return outcome(ok, value); });
      }, function (failure) {
        // Only a failed transport lands here; an error answer of the shell is a response.
        if (!postToChannel) throw failure;
        useChannel = true;
        return overChannel(command, call);
      });
  }
  function send(command, args, options) {
    var call = prepare(args, options);
    return useChannel ? overChannel(command, call) : overPost(command, call);
  }
  function invoke(command, args, options) {
    return new Promise(function (resolve, reject) {
      function run() {
        try {
          send(command, args, options).then(resolve, function (e) {
            reject(typeof e === 'string' ? e : String(e && e.message ? e.message : e));
          });
        } catch (e) { reject(String(e && e.message ? e.message : e)); }
      }
      if (ready) run(); else queue.push(run);
    });
  }
  (function poll() {
    if (typeof fetch === 'function') { ready = true; queue.splice(0).forEach(function (f) { f(); }); }
    else setTimeout(poll, 50);
  })();
  var bridge = Object.freeze({ invoke: invoke, windowLabel: @LABEL@ });
  Object.defineProperty(window, 'desktopShellFlag', { value: true, writable: false, configurable: false });
  Object.defineProperty(window, 'shellBridge', { value: bridge, writable: false, configurable: false });
})();)JS";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

} // namespace

std::string bridge_page_script(std::string_view key, std::string_view scheme, std::string_view host,
                               std::string_view window_label) {
    std::string s = kBridgeTemplate;
    replace_all(s, "@SCHEME@", js_string(scheme));
    replace_all(s, "@HOST@", js_string(host));
    replace_all(s, "@KEY@", js_string(key));
    replace_all(s, "@ENDPOINT@", js_string(kBridgePath));
    replace_all(s, "@LABEL@", js_string(window_label));
    replace_all(s, "@CHANNEL@", js_string(kChannelName));
    return s;
}

std::string dialog_page_script() {
    return R"JS((function () {
  if (!window.shellBridge) return;
  var invoke = window.shellBridge.invoke;
  window.alert = function (message) { invoke('plugin:dialog|message', { message: String(message) }).catch(function () {}); };
  window.confirm = function (message) { return invoke('plugin:dialog|confirm', { message: String(message) }); };
})();)JS";
}

std::string opener_page_script() {
    return R"JS((function () {
  if (!window.shellBridge) return;
  var invoke = window.shellBridge.invoke;
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.composedPath().find(function (el) { return el instanceof Element && el.tagName === 'A'; });
    if (!a || !a.href || !(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) === -1) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.toString() }).catch(function () {});
  });
})();)JS";
}

} // namespace yvo::shell
