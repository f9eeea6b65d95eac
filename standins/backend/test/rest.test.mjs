import assert from 'node:assert/strict';
import { test } from 'node:test';
import { anonKey, control, makeClient, newUser, noteRow, signedInClient, url } from './helpers.mjs';

const UPSERT = { onConflict: 'id' };

test('upsert answers the written rows with server times; content text keeps its key order', async () => {
  const user = await newUser('rest');
  const client = await signedInClient(user);
  const content = '{"z":1,"a":{"y":2,"b":3},"id":"n1"}';
  const { data, error, status } = await client.from('synced_items')
    .upsert([noteRow(`${user.id}-n1`, user.id, 'dev-a', content)], UPSERT).select();
  assert.equal(error, null);
  assert.equal(status, 201);
  assert.equal(data[0].content, content);
  assert.ok(data[0].created_at && data[0].updated_at);

  // A second write of the same id updates it, strictly later than the first.
  const { data: one } = await client.from('synced_items')
    .upsert({ ...noteRow(`${user.id}-n1`, user.id, 'dev-a', '{"b":1,"a":2}') }, UPSERT).select().single();
  assert.equal(one.content, '{"b":1,"a":2}');
  assert.ok(Date.parse(one.updated_at) > Date.parse(data[0].updated_at) ||
    one.updated_at > data[0].updated_at, `${one.updated_at} after ${data[0].updated_at}`);
  assert.equal(one.created_at, data[0].created_at);

  const log = await control.requests();
  const post = log.filter((r) => r.method === 'POST' && r.path === '/rest/v1/synced_items').at(-1);
  assert.match(post.headers.prefer, /resolution=merge-duplicates/);
  assert.match(post.headers.prefer, /return=representation/);
  assert.equal(post.query.on_conflict, 'id');
});

test('two users are isolated: reads, writes of the other\'s id and the anon key', async () => {
  const alice = await newUser('alice');
  const bob = await newUser('bob');
  const a = await signedInClient(alice);
  const b = await signedInClient(bob);
  await a.from('synced_items').upsert([noteRow(`${alice.id}-shared`, alice.id, 'dev-a', '{}')], UPSERT);

  const bobRead = await b.from('synced_items').select('*').eq('id', `${alice.id}-shared`);
  assert.deepEqual(bobRead.data, []);
  const bobAsAlice = await b.from('synced_items').select('*').eq('user_id', alice.id);
  assert.deepEqual(bobAsAlice.data, []);

  // Taking over alice's id, or writing a row for alice, is refused.
  const takeover = await b.from('synced_items').upsert([noteRow(`${alice.id}-shared`, bob.id, 'dev-b', '{"x":1}')], UPSERT).select();
  assert.equal(takeover.status, 403);
  assert.equal(takeover.error.code, '42501');
  const forged = await b.from('synced_items').upsert([noteRow(`${bob.id}-forged`, alice.id, 'dev-b', '{}')], UPSERT).select();
  assert.equal(forged.status, 403);

  const bobDelete = await b.from('synced_items').delete().eq('id', `${alice.id}-shared`).select('id,updated_at');
  assert.deepEqual(bobDelete.data, []);

  const anon = makeClient();
  assert.deepEqual((await anon.from('synced_items').select('*')).data, []);
  const anonWrite = await anon.from('synced_items').upsert([noteRow(`${alice.id}-anon`, alice.id, 'x', '{}')], UPSERT).select();
  assert.equal(anonWrite.status, 401);

  const rows = await control.readRows({ userId: alice.id });
  assert.deepEqual(rows.map((r) => [r.id, r.content]), [[`${alice.id}-shared`, '{}']]);
});

test('error shapes: bad type, expired JWT, wrong API key, single with no row', async () => {
  const user = await newUser('errors');
  const client = await signedInClient(user);
  const bad = await client.from('synced_items').upsert([{ ...noteRow(`${user.id}-t1`, user.id, 'd', '{}'), type: 'other' }], UPSERT).select();
  assert.equal(bad.status, 400);
  assert.equal(bad.error.code, '23514');
  for (const key of ['code', 'message', 'details', 'hint']) assert.ok(key in bad.error, key);

  const none = await client.from('synced_items').select('*').eq('id', 'missing').eq('user_id', user.id).maybeSingle();
  assert.equal(none.error, null);
  assert.equal(none.data, null);
  const single = await client.from('synced_items').select('*').eq('id', 'missing').single();
  assert.equal(single.status, 406);
  assert.equal(single.error.code, 'PGRST116');

  await control.expireAccessTokens();
  const expired = await client.from('synced_items').select('*');
  assert.equal(expired.status, 401);
  assert.equal(expired.error.code, 'PGRST303');

  const wrongKey = await fetch(`${url}/rest/v1/synced_items?select=*`, { headers: { apikey: 'nope' } });
  assert.equal(wrongKey.status, 401);
  const right = await fetch(`${url}/rest/v1/synced_items?select=*`, { headers: { apikey: anonKey } });
  assert.deepEqual(await right.json(), []);
});

test('keyset paging by id reads every row once, in byte order', async () => {
  const user = await newUser('paging');
  const client = await signedInClient(user);
  const ids = ['B', 'a', 'a-1', 'a_2', 'b', 'Z', '0', 'é'].map((s) => `${user.id}${s}`);
  await client.from('synced_items').upsert(ids.map((id) => noteRow(id, user.id, 'd', `{"id":"${id}"}`)), UPSERT);
  const seen = [];
  let last = null;
  for (;;) {
    let query = client.from('synced_items').select('*').eq('user_id', user.id).order('id', { ascending: true }).limit(3);
    if (last !== null) query = query.gt('id', last);
    const { data, error } = await query;
    assert.equal(error, null);
    if (data.length === 0) break;
    seen.push(...data.map((r) => r.id));
    last = data.at(-1).id;
  }
  assert.deepEqual(seen, [...ids].sort((x, y) => (Buffer.from(x) < Buffer.from(y) ? -1 : 1)));
});

test('conditional delete with the fence: stale fence keeps a row another device rewrote', async () => {
  const user = await newUser('fence');
  const client = await signedInClient(user);
  const [written] = (await client.from('synced_items').upsert([noteRow(`${user.id}-n1`, user.id, 'dev-a', '{"v":1}')], UPSERT).select()).data;
  const fence = written.updated_at;
  const remove = (deviceFilter) => client.from('synced_items').delete()
    .eq('id', `${user.id}-n1`).eq('user_id', user.id).eq('type', 'scratchpad-note')
    .or(deviceFilter).select('id,updated_at');

  // Another device rewrites the row: the fence no longer matches, nothing goes.
  const [rewritten] = await control.writeRows({ userId: user.id, deviceId: 'dev-b', rows: [{ id: `${user.id}-n1`, type: 'scratchpad-note', content: '{"v":2}' }] });
  assert.notEqual(rewritten.updated_at, fence);
  const stale = await remove(`updated_at.eq.${fence},device_id.eq.dev-a`);
  assert.equal(stale.error, null);
  assert.deepEqual(stale.data, []);
  const reread = await client.from('synced_items').select('*').eq('id', `${user.id}-n1`).eq('user_id', user.id).maybeSingle();
  assert.ok(reread.data.updated_at > fence);

  // With the current time as fence the delete goes through and reports it.
  const current = await remove(`updated_at.eq.${reread.data.updated_at},device_id.eq.dev-a`);
  assert.deepEqual(current.data, [{ id: `${user.id}-n1`, updated_at: reread.data.updated_at }]);

  // Without a fence only this device's last write may be deleted.
  await control.writeRows({ userId: user.id, deviceId: 'dev-b', rows: [{ id: `${user.id}-n2`, type: 'scratchpad-note', content: '{}' }] });
  const notMine = await client.from('synced_items').delete().eq('id', `${user.id}-n2`).eq('user_id', user.id)
    .eq('type', 'scratchpad-note').eq('device_id', 'dev-a').select('id,updated_at');
  assert.deepEqual(notMine.data, []);
  const log = await control.requests();
  const del = log.filter((r) => r.method === 'DELETE').at(-1);
  assert.match(del.headers.prefer, /return=representation/);
});

test('devices upsert on device_id without a representation', async () => {
  const user = await newUser('device');
  const client = await signedInClient(user);
  const row = { device_id: 'dev-1', user_id: user.id, name: 'host (linux)', platform: 'linux', last_sync_at: new Date().toISOString() };
  const first = await client.from('devices').upsert(row, { onConflict: 'device_id' });
  assert.equal(first.error, null);
  assert.equal(first.status, 201);
  const second = await client.from('devices').upsert({ ...row, name: 'renamed (linux)' }, { onConflict: 'device_id' });
  assert.equal(second.error, null);
  const rows = await control.readRows({ userId: user.id, table: 'devices' });
  assert.deepEqual(rows.map((r) => r.name), ['renamed (linux)']);
});

test('injected faults: a status for the next request, a reset, then normal service', async () => {
  const user = await newUser('fault');
  const client = await signedInClient(user);
  // The client itself retries reads on 503 and on network errors, so the
  // faults here are ones it passes straight through.
  await control.injectFault({ path: '/rest/v1/synced_items', status: 500 });
  const failed = await client.from('synced_items').select('*');
  assert.equal(failed.status, 500);
  const ok = await client.from('synced_items').select('*');
  assert.equal(ok.status, 200);

  await control.injectFault({ method: 'POST', path: '/rest/v1/synced_items', reset: true });
  const reset = await client.from('synced_items').upsert([noteRow(`${user.id}-r`, user.id, 'd', '{}')], UPSERT).select();
  assert.ok(reset.error);
  assert.match(reset.error.message, /fetch failed|socket|ECONNRESET/i);

  await control.injectFault({ path: '/rest/v1/devices', hang: true });
  const hung = fetch(`${url}/rest/v1/devices?select=*`, { headers: { apikey: anonKey }, signal: AbortSignal.timeout(300) });
  await assert.rejects(hung, /abort|timeout/i);
});
