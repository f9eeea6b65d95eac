// Realtime over WebSocket: the Phoenix channel protocol (vsn 1.0.0 object
// frames, 2.0.0 array frames) with postgres_changes fed by the table's
// NOTIFY trigger. A change goes only to channels whose token subject owns it.
import { randomInt } from 'node:crypto';
import { WebSocketServer } from 'ws';
import { TokenError } from './tokens.mjs';

const CHANGE_COLUMNS = [
  { name: 'id', type: 'text' },
  { name: 'user_id', type: 'uuid' },
  { name: 'device_id', type: 'text' },
  { name: 'type', type: 'text' },
  { name: 'created_at', type: 'timestamptz' },
  { name: 'updated_at', type: 'timestamptz' },
];

export function createRealtime({ tokens, anonKey, clock, log }) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: 16 * 1024 * 1024 });
  const sockets = new Set();
  const settings = { systemMessage: 'ok', systemDelayMs: 0, systemErrorMessage: 'Realtime was unable to connect to the project database', oldRecordWithoutType: false };
  const timers = new Set();

  function later(ms, fn) {
    const t = setTimeout(() => { timers.delete(t); fn(); }, ms);
    timers.add(t);
  }

  function send(conn, joinRef, ref, topic, event, payload) {
    if (conn.ws.readyState !== conn.ws.OPEN) return;
    const frame = conn.vsn === '2.0.0'
      ? [joinRef ?? null, ref ?? null, topic, event, payload]
      : { join_ref: joinRef ?? null, ref: ref ?? null, topic, event, payload };
    conn.ws.send(JSON.stringify(frame));
  }

  function reply(conn, msg, status, response = {}) {
    send(conn, msg.join_ref, msg.ref, msg.topic, 'phx_reply', { status, response });
  }

  async function claimsFor(token) {
    if (!token || token === anonKey) return null;
    return tokens.verify(token);
  }

  function systemMessage(conn, channel) {
    const name = channel.topic.replace(/^realtime:/, '');
    const mode = settings.systemMessage;
    if (mode === 'withhold') return;
    const payload = mode === 'error'
      ? { extension: 'postgres_changes', status: 'error', message: settings.systemErrorMessage, channel: name }
      : { extension: 'postgres_changes', status: 'ok', message: 'Subscribed to PostgreSQL', channel: name };
    const deliver = () => {
      if (conn.channels.get(channel.topic) === channel) send(conn, channel.joinRef, null, channel.topic, 'system', payload);
    };
    if (settings.systemDelayMs > 0) later(settings.systemDelayMs, deliver);
    else setImmediate(deliver);
  }

  async function join(conn, msg) {
    const config = msg.payload?.config ?? {};
    const token = msg.payload?.access_token ?? conn.apikey;
    let claims;
    try {
      claims = await claimsFor(token);
    } catch (error) {
      const reason = error instanceof TokenError && error.kind === 'expired' ? 'Token has expired' : 'Invalid token';
      return reply(conn, msg, 'error', { reason });
    }
    const requested = Array.isArray(config.postgres_changes) ? config.postgres_changes : [];
    if (requested.length && !claims) {
      return reply(conn, msg, 'error', { reason: 'Unauthorized: postgres_changes needs a signed-in user' });
    }
    const bindings = [];
    for (const binding of requested) {
      if (binding.schema !== 'public' || binding.table !== 'synced_items') {
        return reply(conn, msg, 'error', { reason: `Unable to subscribe to changes of ${binding.schema}.${binding.table}` });
      }
      if (binding.filter !== undefined && binding.filter !== null && binding.filter !== '') {
        const match = /^user_id=eq\.(.+)$/.exec(binding.filter);
        if (!match) return reply(conn, msg, 'error', { reason: `Unsupported filter ${binding.filter}` });
        if (match[1] !== claims.sub) return reply(conn, msg, 'error', { reason: 'Unauthorized: filter names another user' });
      }
      const echo = { id: randomInt(1, 2 ** 31), event: binding.event, schema: binding.schema, table: binding.table };
      if (binding.filter !== undefined) echo.filter = binding.filter;
      bindings.push(echo);
    }
    const previous = conn.channels.get(msg.topic);
    if (previous) send(conn, previous.joinRef, null, msg.topic, 'phx_close', {});
    const channel = { topic: msg.topic, joinRef: msg.join_ref ?? msg.ref, claims, bindings };
    conn.channels.set(msg.topic, channel);
    reply(conn, msg, 'ok', { postgres_changes: bindings });
    if (bindings.length) systemMessage(conn, channel);
  }

  async function accessToken(conn, msg, channel) {
    try {
      const claims = await claimsFor(msg.payload?.access_token);
      if (channel.claims && (!claims || claims.sub !== channel.claims.sub)) throw new TokenError('invalid', 'Token subject changed');
      channel.claims = claims;
      reply(conn, msg, 'ok');
    } catch (error) {
      send(conn, channel.joinRef, null, channel.topic, 'system', {
        extension: 'system', status: 'error', message: `Invalid token: ${error.message}`, channel: channel.topic.replace(/^realtime:/, ''),
      });
      conn.channels.delete(channel.topic);
      send(conn, channel.joinRef, null, channel.topic, 'phx_close', {});
    }
  }

  async function onMessage(conn, raw) {
    let msg;
    try {
      const parsed = JSON.parse(raw.toString());
      msg = Array.isArray(parsed)
        ? { join_ref: parsed[0], ref: parsed[1], topic: parsed[2], event: parsed[3], payload: parsed[4] }
        : parsed;
    } catch {
      return;
    }
    if (typeof msg?.topic !== 'string' || typeof msg.event !== 'string') return;
    log({ kind: 'realtime', event: msg.event, topic: msg.topic });
    if (msg.topic === 'phoenix' && msg.event === 'heartbeat') return reply(conn, msg, 'ok');
    if (msg.event === 'phx_join') return join(conn, msg);
    const channel = conn.channels.get(msg.topic);
    if (!channel) return reply(conn, msg, 'error', { reason: 'unmatched topic' });
    if (msg.event === 'phx_leave') {
      conn.channels.delete(msg.topic);
      reply(conn, msg, 'ok');
      return send(conn, channel.joinRef, null, msg.topic, 'phx_close', {});
    }
    if (msg.event === 'access_token') return accessToken(conn, msg, channel);
    // Broadcast and presence are not used by the page: acknowledge and drop.
    if (msg.ref) reply(conn, msg, 'ok');
  }

  function handleUpgrade(req, socket, head, url) {
    if (url.searchParams.get('apikey') !== anonKey) {
      socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = { ws, vsn: url.searchParams.get('vsn') ?? '1.0.0', apikey: url.searchParams.get('apikey'), channels: new Map() };
      sockets.add(conn);
      log({ kind: 'realtime', event: 'connect', vsn: conn.vsn });
      ws.on('message', (raw) => { onMessage(conn, raw).catch(() => {}); });
      ws.on('close', () => sockets.delete(conn));
      ws.on('error', () => {});
    });
  }

  function ownerOf(channel) {
    return channel.claims?.sub ?? null;
  }

  // change: { type, user_id, record, old_record, commit_timestamp? } where a
  // commit_timestamp of null leaves the field out (a faulty signal).
  function deliver(change) {
    const stamp = change.commit_timestamp === undefined ? new Date(clock.now()).toISOString() : change.commit_timestamp;
    const oldRecord = change.old_record ? { ...change.old_record } : {};
    if (settings.oldRecordWithoutType) delete oldRecord.type;
    const data = {
      schema: 'public',
      table: 'synced_items',
      type: change.type,
      record: change.record ?? {},
      old_record: oldRecord,
      columns: CHANGE_COLUMNS,
      errors: null,
    };
    if (stamp !== null) data.commit_timestamp = stamp;
    for (const conn of sockets) {
      for (const channel of conn.channels.values()) {
        if (ownerOf(channel) !== change.user_id) continue;
        const ids = channel.bindings
          .filter((b) => b.event === '*' || b.event === change.type)
          .map((b) => b.id);
        if (ids.length) send(conn, channel.joinRef, null, channel.topic, 'postgres_changes', { ids, data });
      }
    }
  }

  function forUser(userId, fn) {
    for (const conn of [...sockets]) {
      for (const channel of [...conn.channels.values()]) {
        if (!userId || ownerOf(channel) === userId) fn(conn, channel);
      }
    }
  }

  return {
    handleUpgrade,
    deliver,
    settings,
    control: {
      configure(options = {}) {
        for (const key of Object.keys(settings)) if (options[key] !== undefined) settings[key] = options[key];
        return { ...settings };
      },
      emitChange(change) {
        deliver(change);
      },
      // Drops the sockets that carry a channel of the user (every socket when none is named).
      closeSockets({ userId } = {}) {
        const doomed = new Set();
        forUser(userId, (conn) => doomed.add(conn));
        if (!userId) for (const conn of sockets) doomed.add(conn);
        for (const conn of doomed) conn.ws.terminate();
        return doomed.size;
      },
      sendChannelError({ userId } = {}) {
        let n = 0;
        forUser(userId, (conn, channel) => {
          conn.channels.delete(channel.topic);
          send(conn, channel.joinRef, null, channel.topic, 'phx_error', {});
          n++;
        });
        return n;
      },
      sendSystem({ userId, status = 'error', message = 'Realtime postgres changes stopped' } = {}) {
        let n = 0;
        forUser(userId, (conn, channel) => {
          send(conn, channel.joinRef, null, channel.topic, 'system', {
            extension: 'postgres_changes', status, message, channel: channel.topic.replace(/^realtime:/, ''),
          });
          n++;
        });
        return n;
      },
      channels() {
        const out = [];
        forUser(null, (conn, channel) => out.push({ topic: channel.topic, userId: ownerOf(channel), vsn: conn.vsn, bindings: channel.bindings }));
        return out;
      },
    },
    close() {
      for (const t of timers) clearTimeout(t);
      for (const conn of sockets) conn.ws.terminate();
      wss.close();
    },
  };
}
