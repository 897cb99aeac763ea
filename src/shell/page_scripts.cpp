/*
 * Builds the JavaScript put into the shell's pages: a bridge split into two halves, plus two small
 * page scripts for dialog boxes and for opening links. One half runs in its own script world and
 * holds the call key; the other is what page scripts call. Both bridge templates are filled by
 * text substitution, with each string value JSON-encoded into a quoted JavaScript literal and each
 * number inserted as plain digits. On load the key's half posts one end of a MessageChannel to the
 * window, and the page half takes it. Each invoke then travels as a numbered message over that
 * port and is sent to the shell by fetch or by the webkit channel. Its answer comes back with the
 * same id and settles the caller's promise.
 */
#include "page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace yvo::shell {

namespace {

// A JSON string is also a JavaScript string literal, so quotes and backslashes in a host, label or
// key stay inside the quotes.
std::string js_string(std::string_view s) {
    return nlohmann::json(std::string(s)).dump();
}

// The bridge's own half. It runs in a script world of its own, so every object it uses (fetch,
// Request, JSON, the channel) is its own and no page script can wrap or read it; the key never
// leaves this closure. The page's half reaches it only through the port handed over below.
constexpr const char* kWorldTemplate = R"JS((function () {
  if (window.top !== window || location.protocol !== @SCHEME@ + ':' || location.host !== @HOST@) return;
  var KEY = @KEY@;
  var ENDPOINT = @ENDPOINT@;
  var MAX_BODY = @MAX_BODY@;
  var MAX_CHANNEL_BODY = @MAX_CHANNEL_BODY@;
  var TOO_LARGE = @TOO_LARGE@;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[@CHANNEL@];
  // Set once the command endpoint fails in transport; from then on small calls take the channel.
  var useChannel = false;
  function randomId() { return crypto.getRandomValues(new Uint32Array(1))[0].toString(); }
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
  function message(e) { return String(e && e.message ? e.message : e); }
  function overChannel(command, headers, bytes) {
    return channel.postMessage({ command: command, headers: headers, body: toBase64(bytes) }).then(function (answer) {
      var body = fromBase64(answer.body);
      var type = answer.type;
      var value = type.indexOf('application/json') === 0 ? JSON.parse(new TextDecoder().decode(body))
        : type.indexOf('text/plain') === 0 ? new TextDecoder().decode(body) : body.buffer;
      return { ok: answer.ok === true, value: value };
    });
  }
  function read(res) {
    var ok = res.headers.get('X-Shell-Outcome') === 'ok';
    var type = res.headers.get('Content-Type') || '';
    var value = type.indexOf('application/json') === 0 ? res.json()
      : type.indexOf('text/plain') === 0 ? res.text() : res.arrayBuffer();
    return value.then(function (v) { return { ok: ok, value: v }; });
  }
  function run(call) {
    var raw = call.body instanceof ArrayBuffer;
    var bytes = raw ? new Uint8Array(call.body) : new TextEncoder().encode(String(call.body));
    if (bytes.byteLength > MAX_BODY) return Promise.resolve({ ok: false, value: TOO_LARGE });
    var headers = {
      'Content-Type': raw ? 'application/octet-stream' : 'application/json',
      'X-Shell-Callback': randomId(),
      'X-Shell-Error': randomId()
    };
    var extra = call.headers && typeof call.headers === 'object' ? call.headers : {};
    Object.keys(extra).forEach(function (name) {
      if (name.toLowerCase().indexOf('x-shell-') !== 0) headers[name] = String(extra[name]);
    });
    headers['X-Shell-Key'] = KEY;
    var small = channel && bytes.byteLength <= MAX_CHANNEL_BODY;
    var request;
    try {
      request = new Request(ENDPOINT + encodeURIComponent(call.command), { method: 'POST', headers: headers, body: bytes });
    } catch (e) {
      // A header the call brought cannot be sent at all: its own error, not the endpoint's.
      return Promise.resolve({ ok: false, value: message(e) });
    }
    if (useChannel && small) return overChannel(call.command, headers, bytes);
    return fetch(request).then(read, function (failure) {
      // Only a failed transport lands here: the shell answers every call it took, errors included.
      if (!small) throw failure;
      useChannel = true;
      return overChannel(call.command, headers, bytes);
    });
  }
  var link = new MessageChannel();
  var port = link.port1;
  function answer(id, ok, value) {
    try {
      port.postMessage({ id: id, ok: ok, value: value }, value instanceof ArrayBuffer ? [value] : []);
    } catch (e) {
      port.postMessage({ id: id, ok: false, value: message(e) });
    }
  }
  port.onmessage = function (e) {
    var call = e.data;
    if (!call || typeof call.id !== 'number' || typeof call.command !== 'string') return;
    var done;
    try { done = run(call); } catch (err) { done = Promise.reject(err); }
    done.then(function (r) { answer(call.id, r.ok, r.value); }, function (err) { answer(call.id, false, message(err)); });
  };
  window.postMessage({ @TAG@: true }, location.origin, [link.port2]);
})();)JS";

// The page's half: what page scripts see. It holds no key, only the port to the bridge's world.
constexpr const char* kPageTemplate = R"JS((function () {
  if (window.top !== window || location.protocol !== @SCHEME@ + ':' || location.host !== @HOST@) return;
  var MAX_BODY = @MAX_BODY@;
  var TOO_LARGE = @TOO_LARGE@;
  var port = null;
  var queue = [];
  var pending = Object.create(null);
  var nextId = 1;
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
  function message(e) { return String(e && e.message ? e.message : e); }
  function settle(e) {
    var m = e.data;
    var p = m && typeof m.id === 'number' ? pending[m.id] : undefined;
    if (!p) return;
    delete pending[m.id];
    if (m.ok === true) p.resolve(m.value);
    else p.reject(typeof m.value === 'string' ? m.value : message(m.value));
  }
  // The bridge's world hands its port over once, before any page script can listen for it.
  window.addEventListener('message', function (e) {
    if (port || e.source !== window || !e.data || e.data.@TAG@ !== true || !e.ports || e.ports.length !== 1) return;
    e.stopImmediatePropagation();
    port = e.ports[0];
    port.onmessage = settle;
    queue.splice(0).forEach(function (send) { send(); });
  }, true);
  function prepare(command, args, options) {
    var raw = isBytes(args);
    var body;
    if (raw) {
      var view = bytesOf(args);
      if (view.byteLength > MAX_BODY) return null;
      body = new Uint8Array(view).buffer; // a copy of its own, handed over without another
    } else {
      body = toJson(args === undefined ? {} : args);
      if (body.length > MAX_BODY) return null;
    }
    var headers = Object.create(null); // no setter a page put on Object.prototype sees a name
    if (options && options.headers) {
      var extra = options.headers instanceof Headers ? Object.fromEntries(options.headers.entries()) : options.headers;
      Object.keys(extra).forEach(function (name) { headers[name] = String(extra[name]); });
    }
    return { command: String(command), body: body, headers: headers };
  }
  function invoke(command, args, options) {
    return new Promise(function (resolve, reject) {
      var call;
      try { call = prepare(command, args, options); } catch (e) { reject(message(e)); return; }
      if (!call) { reject(TOO_LARGE); return; }
      call.id = nextId++;
      function send() {
        pending[call.id] = { resolve: resolve, reject: reject };
        try {
          port.postMessage(call, call.body instanceof ArrayBuffer ? [call.body] : []);
        } catch (e) {
          delete pending[call.id];
          reject(message(e));
        }
      }
      // Calls made before the port arrived go out in their order once it has.
      if (port) send(); else queue.push(send);
    });
  }
  var bridge = Object.freeze({ invoke: invoke, windowLabel: @LABEL@ });
  Object.defineProperty(window, 'desktopShellFlag', { value: true, writable: false, configurable: false });
  Object.defineProperty(window, 'shellBridge', { value: bridge, writable: false, configurable: false });
})();)JS";

// Marks the one message that hands the port over. Both halves must use the same tag, and the page
// half stops that message from reaching any later listener.
constexpr std::string_view kPortTag = "yvoShellBridgePort";

// Searching resumes after the inserted text, so text that itself contains the placeholder is not
// expanded again: replacing '@X@' with '[@X@]' in 'a@X@' gives 'a[@X@]' once.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

} // namespace

// The same text goes into both halves as TOO_LARGE, so a call refused in the page and one refused
// in the bridge world report the same message.
std::string call_too_large_message() {
    return "the call's body is larger than the limit of " + std::to_string(kMaxCallBody) + " bytes";
}

std::string call_body_unread_message() {
    return "the call's body could not be read whole";
}

// Only this half receives the key, the endpoint and the channel name. @TAG@ is inserted without
// quotes because it stands as a property name ({ @TAG@: true }, e.data.@TAG@), not as a string.
std::string bridge_world_script(std::string_view key, std::string_view scheme, std::string_view host) {
    // In the filled script, a body over MAX_BODY is refused before sending. Page headers beginning
    // with x-shell- are dropped in any letter case, and the key and two fresh random ids are set
    // after the page's headers, so none of them can be overridden. fetch is tried first; only a
    // transport failure of a call within MAX_CHANNEL_BODY switches to the webkit channel, and all
    // later small calls then stay on it.
    std::string s = kWorldTemplate;
    replace_all(s, "@SCHEME@", js_string(scheme));
    replace_all(s, "@HOST@", js_string(host));
    replace_all(s, "@KEY@", js_string(key));
    replace_all(s, "@ENDPOINT@", js_string(kBridgePath));
    replace_all(s, "@CHANNEL@", js_string(kChannelName));
    replace_all(s, "@MAX_BODY@", std::to_string(kMaxCallBody));
    replace_all(s, "@MAX_CHANNEL_BODY@", std::to_string(kMaxChannelBody));
    replace_all(s, "@TOO_LARGE@", js_string(call_too_large_message()));
    replace_all(s, "@TAG@", kPortTag);
    return s;
}

// The page half gets no key and checks body sizes itself, so an oversized call fails before
// crossing to the other world. Calls made before the port arrives are queued and sent in order,
// and each pending promise is found again by its numeric id.
std::string bridge_page_script(std::string_view scheme, std::string_view host,
                               std::string_view window_label) {
    // A byte argument is copied into its own buffer and transferred, so the caller's buffer stays
    // usable. Any other argument goes as JSON, with Maps turned into objects and byte views into
    // number arrays. The JSON length checked here counts UTF-16 units, while the world half
    // recounts UTF-8 bytes: 'é' is 1 unit here but 2 bytes there.
    std::string s = kPageTemplate;
    replace_all(s, "@SCHEME@", js_string(scheme));
    replace_all(s, "@HOST@", js_string(host));
    replace_all(s, "@MAX_BODY@", std::to_string(kMaxCallBody));
    replace_all(s, "@TOO_LARGE@", js_string(call_too_large_message()));
    // The label becomes shellBridge.windowLabel. The bridge object is frozen and both window
    // properties are neither writable nor configurable, so later page scripts cannot replace them.
    replace_all(s, "@LABEL@", js_string(window_label));
    replace_all(s, "@TAG@", kPortTag);
    return s;
}

// Acts only where window.shellBridge is already defined, so this script must run after the page
// half. alert and prompt log a warning, and prompt returns null as a cancelled prompt would.
std::string dialog_page_script() {
    // No message or confirmation box is granted: answer as a user who said no, never with a promise
    // (which is truthy, so `if (confirm(...))` would go ahead without asking).
    return R"JS((function () {
  if (!window.shellBridge) return;
  function unavailable(name) { console.warn('[shell] window.' + name + '() shows nothing in this window'); }
  window.alert = function () { unavailable('alert'); };
  window.confirm = function () { unavailable('confirm'); return false; };
  window.prompt = function () { unavailable('prompt'); return null; };
})();)JS";
}

// Watches left clicks and finds the link through composedPath, so links inside shadow trees count
// too. A link opening a new window (_blank, Ctrl or Shift) goes to the opener for http, https,
// mailto and tel. A plain click is taken only when the user made it, it targets this window, the
// link has no download attribute and its scheme is http or https. Meta or Alt clicks and events
// already cancelled are left alone. A failed open is swallowed, and the default action stays
// prevented.
std::string opener_page_script() {
    return R"JS((function () {
  if (!window.shellBridge) return;
  var invoke = window.shellBridge.invoke;
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.composedPath().find(function (el) { return el instanceof Element && el.tagName === 'A'; });
    if (!a || !a.href) return;
    var url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) {
      // A web link the user follows in this window: the window would stay on its page anyway, and
      // the system's browser opens it now, before the main frame starts a navigation (which stops
      // the page's own loads). Links a script clicks and links into a frame go the usual way.
      var top = !a.target || ['_self', '_top', '_parent'].indexOf(a.target.toLowerCase()) !== -1;
      if (!e.isTrusted || !top || a.hasAttribute('download') || ['http:', 'https:'].indexOf(url.protocol) === -1)
        return;
    } else if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) === -1) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.toString() }).catch(function () {});
  });
})();)JS";
}

} // namespace yvo::shell
