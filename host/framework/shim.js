// Page side of the host channel. Injected at document start into the top
// frame of the app's own pages; defines window.__HOST_BRIDGE__ (frozen):
//   desktop: true
//   invoke(cmd, args?) -> Promise; rejects with the host's plain error text,
//     or, for a failure with a kind, an Error of that text whose `kind` it is
//   listen(event, handler(payload)) -> Promise<unlisten()>
//   resourceUrl(id) -> URL whose fetch gives an image resource's RGBA bytes
// A reply whose bytes travel apart from its JSON says so, and invoke resolves
// to them: an ArrayBuffer (e.g. plugin:image|rgba and |png), or the text they
// hold in a slot of the reply's value (plugin:store|get's [text, exists]).
// The host passes them through shared memory (a module in the page's process
// hands them to __HOST_BRIDGE_BUFFER__ before the command settles) or, where
// it cannot, names a URL of its own to fetch them from.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__HOST_BRIDGE__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.fwIpc;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);

  // Byte buffers cross as plain arrays of 0..255.
  const replacer = (_key, value) => {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) return Array.from(value);
    return value;
  };

  const errorText = (e) => {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  };

  // Buffers the host delivered, until the reply of their command claims them.
  const buffers = new Map(); // token -> ArrayBuffer

  function receiveBuffer(token, buffer) {
    if (Number.isSafeInteger(token) && buffer instanceof ArrayBuffer) buffers.set(token, buffer);
  }

  // A reply's "bytes": {token} of a delivered buffer or {url} to fetch, with
  // "text" when they are UTF-8 text and "at" when they fill a slot of the
  // (array) value rather than stand for it whole.
  async function replyBytes(cmd, value, where) {
    let bytes;
    if (Number.isSafeInteger(where.token)) {
      bytes = buffers.get(where.token);
      buffers.delete(where.token);
      if (!bytes) throw `the data of ${cmd} did not arrive`;
    } else if (typeof where.url === 'string') {
      const response = await fetch(where.url);
      if (!response.ok) throw `the data of ${cmd} could not be read (${response.status})`;
      bytes = await response.arrayBuffer();
    } else {
      throw `malformed reply to ${cmd}`;
    }
    const data = where.text === true ? new TextDecoder().decode(bytes) : bytes;
    if (where.at === undefined) return data;
    if (!Array.isArray(value) || !Number.isSafeInteger(where.at) || where.at < 0 || where.at >= value.length) {
      throw `malformed reply to ${cmd}`;
    }
    const filled = value.slice();
    filled[where.at] = data;
    return filled;
  }

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') return Promise.reject('command name must be a string');
    let message;
    try {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args }, replacer);
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(message).then(
      (raw) => {
        let envelope;
        try {
          envelope = JSON.parse(raw);
        } catch (_) {
          throw `malformed reply to ${cmd}`;
        }
        if (envelope && envelope.ok === true) {
          const value = envelope.value === undefined ? null : envelope.value;
          if (envelope.bytes === undefined) return value;
          if (!envelope.bytes || typeof envelope.bytes !== 'object') throw `malformed reply to ${cmd}`;
          return replyBytes(cmd, value, envelope.bytes);
        }
        if (!envelope || typeof envelope.error !== 'string') throw `malformed reply to ${cmd}`;
        // A failure of a kind the page tells apart is an Error carrying it;
        // any other rejects with the plain text, as always.
        if (typeof envelope.kind === 'string') throw Object.assign(new Error(envelope.error), { kind: envelope.kind });
        throw envelope.error;
      },
      (e) => {
        throw errorText(e);
      },
    );
  }

  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextListener = 1;

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return Promise.reject('listen needs an event name and a handler');
    }
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const unlisten = () => {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      forEvent.delete(id);
      if (forEvent.size === 0) listeners.delete(event);
    };
    return Promise.resolve(unlisten);
  }

  // Called by the host with the event name and the payload's JSON text.
  function deliver(name, payloadText) {
    const forEvent = listeners.get(name);
    if (!forEvent) return;
    let payload = null;
    try {
      payload = JSON.parse(payloadText);
    } catch (_) {
      return;
    }
    for (const handler of Array.from(forEvent.values())) {
      try {
        handler(payload);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  }

  function resourceUrl(id) {
    if (!Number.isSafeInteger(id) || id < 0) throw new TypeError('resource id must be a non-negative integer');
    return `${window.location.origin}/fw-resource/${id}`;
  }

  const bridge = Object.freeze({ desktop: true, invoke, listen, resourceUrl });
  Object.defineProperty(window, '__HOST_BRIDGE__', { value: bridge, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__HOST_BRIDGE_DELIVER__', {
    value: deliver,
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, '__HOST_BRIDGE_BUFFER__', {
    value: receiveBuffer,
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // Pressing on a [data-drag-region] element, outside its controls, moves
  // the window; a double press toggles maximize.
  const CONTROLS = 'button, a, input, select, textarea, label, [contenteditable], [role="button"], [data-drag-region="false"]';
  document.addEventListener(
    'mousedown',
    (e) => {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      const region = e.target.closest('[data-drag-region]');
      if (!region || region.getAttribute('data-drag-region') === 'false') return;
      const control = e.target.closest(CONTROLS);
      if (control && region.contains(control) && control !== region) return;
      e.preventDefault();
      const cmd = e.detail === 2 ? 'plugin:window|toggle_maximize' : 'plugin:window|start_dragging';
      invoke(cmd).catch(() => {});
    },
    true,
  );
})();
