// The page side of the framework: command calls, event listeners and page channels. Injected into
// the top frame at document start; the framework puts this run's invoke key in place of the marker.
(function () {
  'use strict';
  if (window.__QUARN_INTERNALS__) return;

  const invokeKey = __QUARN_INVOKE_KEY__;
  const ipcBase = 'ipc://localhost/';
  // Channel ids travel as u32; handler ids share the same counter.
  const kMaxId = 0xffffffff;

  let nextId = 1;
  let nextCall = 1;
  const callbacks = new Map();

  function registerCallback(fn) {
    let id;
    do {
      id = nextId;
      nextId = nextId >= kMaxId ? 1 : nextId + 1;
    } while (callbacks.has(id));
    callbacks.set(id, fn);
    return id;
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  // Calls a command. `args` is an object (sent as JSON) or bytes (ArrayBuffer or a typed array, sent
  // raw); `options.headers` adds headers that reach the command lower-cased. Resolves with the JSON
  // answer or a Uint8Array for a raw answer; rejects with the command's error text.
  async function invoke(cmd, args, options) {
    const bytes = isBytes(args);
    const contentType = bytes ? 'application/octet-stream' : 'application/json';
    const body = bytes ? args : JSON.stringify(args === undefined ? {} : args);
    // The answer comes back as the fetch response; the ids only name the call for the native side.
    const callback = String(nextCall++);
    const error = String(nextCall++);
    let headers;
    if (options && options.headers) {
      // A Headers object, so that the call's own headers replace a caller's of any letter case.
      headers = new Headers(options.headers);
      headers.set('Content-Type', contentType);
      headers.set('Quarn-Invoke-Key', invokeKey);
      headers.set('Quarn-Callback', callback);
      headers.set('Quarn-Error', error);
    } else {
      // Most calls carry no headers of their own; a plain object spares building a Headers object.
      headers = { 'Content-Type': contentType, 'Quarn-Invoke-Key': invokeKey, 'Quarn-Callback': callback, 'Quarn-Error': error };
    }
    const response = await fetch(ipcBase + encodeURIComponent(cmd), { method: 'POST', headers, body });
    const type = response.headers.get('Content-Type') || '';
    if (!response.ok) throw await response.text();
    if (type.startsWith('application/octet-stream')) return new Uint8Array(await response.arrayBuffer());
    const text = await response.text();
    return text.length === 0 ? null : JSON.parse(text);
  }

  // A page channel: pass it as a command argument; each message the native side sends arrives in
  // onmessage. It serialises as {"__channel__": id}.
  class Channel {
    constructor(onmessage) {
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      this.id = registerCallback((message) => this.onmessage(message));
    }
    toJSON() {
      return { __channel__: this.id };
    }
  }

  async function listen(event, handler, options) {
    const entry = { eventId: undefined };
    const handlerId = registerCallback((event_) => handler(Object.assign({ id: entry.eventId }, event_)));
    const args = { event, handler: handlerId };
    if (options && typeof options.target === 'string') args.target = options.target;
    try {
      entry.eventId = await invoke('plugin:event|listen', args);
    } catch (e) {
      callbacks.delete(handlerId);
      throw e;
    }
    return () => {
      callbacks.delete(handlerId);
      return invoke('plugin:event|unlisten', { event, eventId: entry.eventId });
    };
  }

  async function once(event, handler, options) {
    let stop = null;
    let fired = false;
    stop = await listen(event, (e) => {
      if (fired) return;
      fired = true;
      if (stop) stop();
      handler(e);
    }, options);
    return stop;
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  }

  function callSafely(fn, value) {
    try {
      fn(value);
    } catch (e) {
      console.error(e);
    }
  }

  // Entry points of the native side (it evaluates calls to these).
  const internals = Object.freeze({
    deliverEvent(event, payload, handlerIds) {
      for (const id of handlerIds) {
        const fn = callbacks.get(id);
        if (fn) callSafely(fn, { event, payload });
      }
    },
    deliverChannel(id, message) {
      const fn = callbacks.get(id);
      if (fn) callSafely(fn, message);
    },
    releaseChannel(id) {
      callbacks.delete(id);
    },
  });

  Object.defineProperty(window, '__QUARN_INTERNALS__', { value: internals });
  Object.defineProperty(window, '__QUARN__', {
    value: Object.freeze({
      invoke,
      Channel,
      event: Object.freeze({ listen, once, emit, emitTo }),
    }),
  });
})();
