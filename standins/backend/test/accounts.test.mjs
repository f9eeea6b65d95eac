import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { startBackend } from '../src/server.mjs';

// Each run is a backend of its own (its own database), as each `scripts/run` trial is.
async function run(accountsFile, body) {
  const backend = await startBackend({ port: 0, accountsFile });
  try {
    return await body(backend.control);
  } finally {
    await backend.stop();
  }
}

test('an account keeps its id and creation time from one run to the next', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'standin-accounts-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const file = join(dir, 'trial', 'accounts.json');

  const first = await run(file, (control) => control.createUser({ email: 'You@quillory.local' }));
  assert.equal(statSync(file).mode & 0o777, 0o600);

  await run(file, async (control) => {
    // Known before anyone asks for it: a sign-in link can name it at once.
    assert.equal((await control.pickOAuthUser({ email: 'you@quillory.local' })).id, first.id);
    const again = await control.createUser({ email: 'you@quillory.local' });
    assert.equal(again.id, first.id);
    assert.equal(again.created_at, first.created_at);
    assert.notEqual((await control.createUser({ email: 'other@quillory.local' })).id, first.id);
  });
  const kept = JSON.parse(readFileSync(file, 'utf8')).accounts.map((a) => a.email);
  assert.deepEqual(kept, ['You@quillory.local', 'other@quillory.local']);

  // A file that is not ours to read is set aside, never written over.
  writeFileSync(file, '{"accounts": [');
  const fresh = await run(file, (control) => control.createUser({ email: 'you@quillory.local' }));
  assert.notEqual(fresh.id, first.id);
  assert.equal(readFileSync(`${file}.unreadable`, 'utf8'), '{"accounts": [');
});
