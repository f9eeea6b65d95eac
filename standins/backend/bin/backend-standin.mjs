#!/usr/bin/env node
// Runs the backend stand-in until SIGTERM or SIGINT.
//   --port N (default 443)  --host ADDR  --anon-key KEY
//   --settings FILE  (reads BUILD_SUPABASE_ANON_KEY from a KEY=VALUE file)
//   --cert-dir DIR   (where backend-cert.pem is written; default a temp folder)
//   --state FILE     (JSON: url, anonKey, certPath, controlUrl, controlToken, pid)
//   --accounts FILE  (the accounts kept from one run to the next: same e-mail, same id)
// With --exec CMD ARGS..., runs CMD with NODE_EXTRA_CA_CERTS and
// QUILLORY_STANDIN_STATE set, then stops and exits with its status.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBackend } from '../src/server.mjs';

const args = process.argv.slice(2);
const opts = {};
let exec = null;
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (a === '--exec') { exec = args.slice(i + 1); break; }
  const value = args[++i];
  if (value === undefined) throw new Error(`${a} needs a value`);
  if (a === '--port') opts.port = Number(value);
  else if (a === '--host') opts.host = value;
  else if (a === '--anon-key') opts.anonKey = value;
  else if (a === '--cert-dir') opts.certDir = value;
  else if (a === '--state') opts.state = value;
  else if (a === '--accounts') opts.accountsFile = value;
  else if (a === '--settings') {
    const line = readFileSync(value, 'utf8').split('\n').find((l) => l.startsWith('BUILD_SUPABASE_ANON_KEY='));
    const key = line?.slice('BUILD_SUPABASE_ANON_KEY='.length).trim();
    if (key) opts.anonKey ??= key;
  } else throw new Error(`Unknown option ${a}`);
}

const backend = await startBackend(opts);
let stateFile = opts.state;
let stateDir = null;
if (!stateFile && exec) {
  stateDir = mkdtempSync(join(tmpdir(), 'quillory-standin-state-'));
  stateFile = join(stateDir, 'state.json');
}
const state = {
  url: backend.url, anonKey: backend.anonKey, certPath: backend.certPath,
  controlUrl: backend.controlUrl, controlToken: backend.controlToken, pid: process.pid,
};
if (stateFile) writeFileSync(stateFile, JSON.stringify(state, null, 2), { mode: 0o600 });

async function stop(code) {
  await backend.stop().catch((e) => console.error(`backend stand-in: stop failed: ${e.message}`));
  if (stateDir) rmSync(stateDir, { recursive: true, force: true });
  process.exit(code);
}

if (exec) {
  const child = spawn(exec[0], exec.slice(1), {
    stdio: 'inherit',
    env: { ...process.env, NODE_EXTRA_CA_CERTS: backend.certPath, QUILLORY_STANDIN_STATE: stateFile },
  });
  const forward = (sig) => child.kill(sig);
  process.on('SIGINT', forward);
  process.on('SIGTERM', forward);
  child.on('exit', (code, signal) => stop(code ?? (signal ? 1 : 0)));
} else {
  console.log(JSON.stringify({ url: backend.url, certPath: backend.certPath, state: stateFile ?? null }));
  process.on('SIGINT', () => stop(0));
  process.on('SIGTERM', () => stop(0));
}
