// A throw-away PostgreSQL cluster: data directory and socket in a temporary
// folder, no TCP listener. The server refuses to run as root, so as root the
// cluster belongs to the postgres user and its tools run through runuser.
import { execFile } from 'node:child_process';
import { chownSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

function findBinDir() {
  const candidates = [process.env.QUILLORY_PG_BINDIR, '/usr/lib/postgresql/15/bin'];
  for (const dir of candidates) {
    if (dir && existsSync(join(dir, 'pg_ctl'))) return dir;
  }
  throw new Error('PostgreSQL 15 server binaries not found (install postgresql-15 or set QUILLORY_PG_BINDIR)');
}

function asServerUser(isRoot, bin, args) {
  return isRoot ? ['runuser', ['-u', 'postgres', '--', bin, ...args]] : [bin, args];
}

export async function startPostgres({ port = 5432 } = {}) {
  const binDir = findBinDir();
  const isRoot = process.getuid?.() === 0;
  const root = mkdtempSync(join(tmpdir(), 'quillory-pg-'));
  const dataDir = join(root, 'data');
  const logFile = join(root, 'server.log');
  if (isRoot) {
    const id = async (flag) => Number((await run('id', [flag, 'postgres'])).stdout.trim());
    chownSync(root, await id('-u'), await id('-g'));
  }
  const tool = (name, args) => {
    const [cmd, argv] = asServerUser(isRoot, join(binDir, name), args);
    return run(cmd, argv, { timeout: 60_000 });
  };
  try {
    await tool('initdb', ['-D', dataDir, '-A', 'trust', '-U', 'postgres', '-E', 'UTF8', '--locale=C', '--no-sync']);
    const serverOptions = [
      "-c listen_addresses=''", `-k ${root}`, `-p ${port}`,
      '-c fsync=off', '-c synchronous_commit=off', '-c full_page_writes=off', "-c timezone='UTC'",
    ].join(' ');
    await tool('pg_ctl', ['-D', dataDir, '-o', serverOptions, '-l', logFile, '-w', '-t', '60', 'start']);
  } catch (error) {
    const log = existsSync(logFile) ? readFileSync(logFile, 'utf8') : '';
    rmSync(root, { recursive: true, force: true });
    throw new Error(`PostgreSQL did not start: ${error.message}\n${log}`);
  }
  let stopped = false;
  return {
    connection: { host: root, port, user: 'postgres', database: 'postgres' },
    dataDir,
    async stop() {
      if (stopped) return;
      stopped = true;
      try {
        await tool('pg_ctl', ['-D', dataDir, '-m', 'immediate', '-w', 'stop']);
      } finally {
        rmSync(root, { recursive: true, force: true });
      }
    },
  };
}
