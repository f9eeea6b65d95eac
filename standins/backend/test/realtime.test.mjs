import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import WebSocket from 'ws';
import { anonKey, closeClients, control, newUser, noteRow, signedInClient, url } from './helpers.mjs';

after(closeClients);

function waitFor(predicate, what, ms = 5000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      const value = predicate();
      if (value) return resolve(value);
      if (Date.now() - started > ms) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 10);
    };
    tick();
  });
}

// The page's channel: a system listener and every change of the user's rows.
function openChannel(client, userId) {
  const seen = { statuses: [], system: [], changes: [] };
  const channel = client.channel('synced_items_changes')
    .on('system', {}, (m) => seen.system.push(m))
    .on('postgres_changes', { event: '*', schema: 'public', table: 'synced_items', filter: `user_id=eq.${userId}` },
      (c) => seen.changes.push(c))
    .subscribe((status, err) => seen.statuses.push({ status, err }));
  return { channel, seen };
}

async function ready(seen) {
  await waitFor(() => seen.statuses.some((s) => s.status === 'SUBSCRIBED') &&
    seen.system.some((m) => m.status === 'ok' && m.message === 'Subscribed to PostgreSQL'), 'readiness');
}

test('changes reach only the owner\'s channel, with eventType, ids, type and commit time', async () => {
  const alice = await newUser('rt-alice');
  const bob = await newUser('rt-bob');
  const a = await signedInClient(alice);
  const b = await signedInClient(bob);
  const ca = openChannel(a, alice.id);
  const cb = openChannel(b, bob.id);
  await ready(ca.seen);
  await ready(cb.seen);
  assert.equal(ca.seen.system[0].extension, 'postgres_changes');
  assert.equal(ca.seen.system[0].channel, 'synced_items_changes');

  const id = `${alice.id}-rt`;
  await a.from('synced_items').upsert([noteRow(id, alice.id, 'dev-a', '{"x":1}')], { onConflict: 'id' });
  await control.writeRows({ userId: alice.id, deviceId: 'dev-b', rows: [{ id, type: 'scratchpad-note', content: '{"x":2}' }] });
  await control.deleteRows({ userId: alice.id, ids: [id] });
  await waitFor(() => ca.seen.changes.length >= 3, 'three changes');

  assert.deepEqual(ca.seen.changes.map((c) => c.eventType), ['INSERT', 'UPDATE', 'DELETE']);
  assert.deepEqual([ca.seen.changes[0].new.id, ca.seen.changes[0].new.type], [id, 'scratchpad-note']);
  assert.deepEqual([ca.seen.changes[2].old.id, ca.seen.changes[2].old.type], [id, 'scratchpad-note']);
  for (const c of ca.seen.changes) assert.ok(!Number.isNaN(Date.parse(c.commit_timestamp)));
  // Give a stray delivery the time to arrive before asserting there was none.
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(cb.seen.changes.length, 0);

  // A filter naming another user is refused at join.
  const b2 = await signedInClient(bob);
  const sneaky = openChannel(b2, alice.id);
  await waitFor(() => sneaky.seen.statuses.some((s) => s.status === 'CHANNEL_ERROR'), 'refused join');
  await a.removeAllChannels();
  await b.removeAllChannels();
  await b2.removeAllChannels();
});

test('readiness faults: withheld and failing system message; type left out of old records', async () => {
  const user = await newUser('rt-faults');
  const client = await signedInClient(user);
  try {
    await control.configureRealtime({ systemMessage: 'withhold' });
    const withheld = openChannel(client, user.id);
    await waitFor(() => withheld.seen.statuses.some((s) => s.status === 'SUBSCRIBED'), 'subscribed');
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(withheld.seen.system, []);
    await client.removeChannel(withheld.channel);

    await control.configureRealtime({ systemMessage: 'error' });
    const failing = openChannel(client, user.id);
    await waitFor(() => failing.seen.system.length, 'system error');
    assert.equal(failing.seen.system[0].status, 'error');
    await client.removeChannel(failing.channel);

    await control.configureRealtime({ systemMessage: 'ok', oldRecordWithoutType: true });
    const typeless = openChannel(client, user.id);
    await ready(typeless.seen);
    const id = `${user.id}-typeless`;
    await control.writeRows({ userId: user.id, rows: [{ id, type: 'ai-prompt', content: '{}' }] });
    await control.deleteRows({ userId: user.id, ids: [id] });
    await waitFor(() => typeless.seen.changes.some((c) => c.eventType === 'DELETE'), 'delete');
    const del = typeless.seen.changes.find((c) => c.eventType === 'DELETE');
    assert.equal(del.old.id, id);
    assert.equal(del.old.type, undefined);

    // Signals the server made up: a duplicate without a commit time.
    control.emitChange({ type: 'UPDATE', user_id: user.id, record: { id, type: 'ai-prompt' }, old_record: { id }, commit_timestamp: null });
    await waitFor(() => typeless.seen.changes.some((c) => c.eventType === 'UPDATE'), 'emitted');
    assert.equal(typeless.seen.changes.find((c) => c.eventType === 'UPDATE').commit_timestamp, undefined);

    // A dropped socket closes the channel from the server side.
    await control.closeRealtimeSockets({ userId: user.id });
    await waitFor(() => typeless.seen.statuses.some((s) => s.status === 'CHANNEL_ERROR' || s.status === 'CLOSED'), 'lost channel');
  } finally {
    await control.configureRealtime({ systemMessage: 'ok', oldRecordWithoutType: false });
    await client.removeAllChannels();
  }
});

// The raw protocol, for what the client hides: the binding echo, heartbeat,
// access_token pushes, leave/close, and both frame versions.
async function rawSocket(vsn) {
  const wsUrl = `${url.replace('https://', 'wss://')}/realtime/v1/websocket?apikey=${encodeURIComponent(anonKey)}&vsn=${vsn}`;
  const ws = new WebSocket(wsUrl);
  const frames = [];
  ws.on('message', (raw) => {
    const f = JSON.parse(raw.toString());
    frames.push(Array.isArray(f) ? { join_ref: f[0], ref: f[1], topic: f[2], event: f[3], payload: f[4] } : f);
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const push = (joinRef, ref, topic, event, payload) => ws.send(JSON.stringify(vsn === '2.0.0'
    ? [joinRef, ref, topic, event, payload]
    : { join_ref: joinRef, ref, topic, event, payload }));
  const replyTo = (ref) => waitFor(() => frames.find((f) => f.event === 'phx_reply' && f.ref === ref), `reply ${ref}`);
  return { ws, frames, push, replyTo };
}

for (const vsn of ['1.0.0', '2.0.0']) {
  test(`protocol ${vsn}: join echo, heartbeat, access_token, leave`, async () => {
    const user = await newUser(`raw-${vsn}`);
    const session = await control.issueSession({ userId: user.id });
    const s = await rawSocket(vsn);
    const binding = { event: '*', schema: 'public', table: 'synced_items', filter: `user_id=eq.${user.id}` };
    s.push('1', '1', 'realtime:synced_items_changes', 'phx_join', {
      config: { broadcast: { ack: false, self: false }, presence: { enabled: false }, postgres_changes: [binding], private: false },
      access_token: session.access_token,
    });
    const joined = await s.replyTo('1');
    assert.equal(joined.payload.status, 'ok');
    const [echo] = joined.payload.response.postgres_changes;
    assert.deepEqual({ ...echo, id: undefined }, { ...binding, id: undefined });
    assert.ok(Number.isInteger(echo.id));

    s.push(null, '2', 'phoenix', 'heartbeat', {});
    assert.equal((await s.replyTo('2')).payload.status, 'ok');

    const refreshed = await control.issueSession({ userId: user.id });
    s.push('1', '3', 'realtime:synced_items_changes', 'access_token', { access_token: refreshed.access_token });
    assert.equal((await s.replyTo('3')).payload.status, 'ok');

    s.push('1', '4', 'realtime:synced_items_changes', 'phx_leave', {});
    assert.equal((await s.replyTo('4')).payload.status, 'ok');
    await waitFor(() => s.frames.find((f) => f.event === 'phx_close'), 'phx_close');

    // An expired token cannot join.
    await control.expireAccessTokens();
    s.push('5', '5', 'realtime:synced_items_changes', 'phx_join', { config: { postgres_changes: [binding] }, access_token: session.access_token });
    assert.equal((await s.replyTo('5')).payload.status, 'error');
    s.ws.close();
  });
}
