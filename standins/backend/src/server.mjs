// The backend stand-in: one TLS server on 127.0.0.1 with /auth/v1, /rest/v1,
// /realtime/v1/websocket and a test control API under /__control, backed by
// a PostgreSQL server.
import { randomBytes } from 'node:crypto';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import pg from 'pg';
import { keptAccounts } from './accounts.mjs';
import { createAuth } from './auth.mjs';
import { HttpError, bearerToken, parseJsonBody, readBody, sendJson } from './http-util.mjs';
import { startPostgres } from './postgres.mjs';
import { createRealtime } from './realtime.mjs';
import { createRest } from './rest.mjs';
import { makeCertificate } from './tls.mjs';
import { TokenError, createTokenService } from './tokens.mjs';

export const DEFAULT_ANON_KEY = 'quillory-standin-anon-key';
const SCHEMA = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'schema.sql'), 'utf8');
const MAX_LOG = 5000;

function anonKeyFromEnv() {
  return process.env.QUILLORY_STANDIN_ANON_KEY || process.env.BUILD_SUPABASE_ANON_KEY || DEFAULT_ANON_KEY;
}

/**
 * Starts the stand-in. Options: port (default 443; 0 picks a free one), host,
 * anonKey, certDir (where the certificate goes), postgres (a connection of a
 * running server; by default a private one is started and stopped with it),
 * refreshReuseMs, accessTokenLifetimeSeconds, controlToken, accountsFile (the
 * accounts kept between runs; none by default).
 */
export async function startBackend(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const anonKey = options.anonKey ?? anonKeyFromEnv();
  const controlToken = options.controlToken ?? randomBytes(18).toString('base64url');
  let clockOffsetMs = 0;
  const clock = { now: () => Date.now() + clockOffsetMs };
  const cleanups = [];

  const ownCertDir = !options.certDir;
  const certDir = options.certDir ?? mkdtempSync(join(tmpdir(), 'quillory-backend-'));
  if (ownCertDir) cleanups.push(() => rmSync(certDir, { recursive: true, force: true }));

  let pgServer = null;
  try {
    const tls = await makeCertificate(certDir);
    let connection = options.postgres;
    if (!connection) {
      pgServer = await startPostgres();
      connection = pgServer.connection;
    }
    const database = `standin_${randomBytes(6).toString('hex')}`;
    const admin = new pg.Client(connection);
    await admin.connect();
    await admin.query(`create database ${database}`);
    await admin.end();
    const dbConnection = { ...connection, database };
    const pool = new pg.Pool({ ...dbConnection, max: 8 });
    pool.on('error', () => {});
    const setup = await pool.connect();
    try {
      // Roles are cluster-wide: a shared server may have them already.
      const roles = (await setup.query(`select count(*)::int as n from pg_roles where rolname in ('anon', 'authenticated')`)).rows[0].n;
      await setup.query(roles === 2 ? SCHEMA.replace(/^create role .*$/gm, '') : SCHEMA);
    } finally {
      setup.release();
    }

    const requests = [];
    const faults = [];
    const hanging = new Set();
    const log = (entry) => {
      // The entry itself is kept: its status and body are filled in later.
      entry.at = new Date(clock.now()).toISOString();
      requests.push(entry);
      if (requests.length > MAX_LOG) requests.splice(0, requests.length - MAX_LOG);
    };

    const tokens = createTokenService({ secret: options.jwtSecret ?? randomBytes(32).toString('hex'), issuer: 'quillory-standin', clock, lifetimeSeconds: options.accessTokenLifetimeSeconds ?? 3600 });
    const auth = createAuth({ tokens, clock, refreshReuseMs: options.refreshReuseMs ?? 10_000, allowedRedirects: options.allowedRedirects ?? ['quillory://auth/callback'] });
    const rest = createRest({ pool });
    const realtime = createRealtime({ tokens, anonKey, clock, log });

    const listener = new pg.Client(dbConnection);
    await listener.connect();
    listener.on('error', () => {});
    listener.on('notification', (n) => {
      if (n.channel !== 'synced_items_changes') return;
      try {
        realtime.deliver(JSON.parse(n.payload));
      } catch { /* a malformed signal is dropped */ }
    });
    await listener.query('listen synced_items_changes');

    async function identityFor(req) {
      const token = bearerToken(req) ?? anonKey;
      if (token === anonKey) return { role: 'anon', sub: null, claims: { role: 'anon' } };
      try {
        const claims = await tokens.verify(token);
        return { role: 'authenticated', sub: claims.sub, claims };
      } catch (error) {
        if (error instanceof TokenError && error.kind === 'expired') {
          throw new HttpError(401, { code: 'PGRST303', details: null, hint: null, message: 'JWT expired' });
        }
        throw new HttpError(401, { code: 'PGRST301', details: null, hint: null, message: 'JWT could not be decoded' });
      }
    }

    function takeFault(req, path) {
      const index = faults.findIndex((f) => (!f.method || f.method === req.method) && (!f.path || path.startsWith(f.path)));
      if (index < 0) return null;
      const fault = faults[index];
      fault.times -= 1;
      if (fault.times <= 0) faults.splice(index, 1);
      return fault;
    }

    // Accounts of earlier runs come back with their ids; new ones are kept.
    const kept = options.accountsFile ? keptAccounts(options.accountsFile) : null;
    for (const a of kept?.accounts ?? []) auth.control.createUser({ email: a.email, provider: a.provider, id: a.id, createdAt: a.created_at });
    const control = {
      ...auth.control,
      createUser(b) {
        const user = auth.control.createUser(b);
        kept?.keep(user);
        return user;
      },
      realtime: realtime.control,
      anonKey,
      requests: () => requests.slice(),
      clearRequests: () => { requests.length = 0; },
      // match: { method, path (prefix, e.g. "/rest/v1/synced_items") };
      // then status (+ body), delayMs, hang or reset; times (default 1).
      injectFault(fault) {
        faults.push({ times: 1, ...fault });
      },
      clearFaults: () => { faults.length = 0; },
      advanceClock(ms) {
        clockOffsetMs += ms;
        return clock.now();
      },
      expireAccessTokens: () => tokens.expireIssued(),
      // Writes rows as if another device of the user had sent them.
      async writeRows({ userId, deviceId = 'other-device', rows }) {
        const list = (Array.isArray(rows) ? rows : [rows]).map((r) => ({ device_id: deviceId, ...r, user_id: userId }));
        const { rows: out } = await pool.query(
          `insert into public.synced_items (id, user_id, device_id, type, content)
             select id, user_id, device_id, type, content from json_populate_recordset(null::public.synced_items, $1::json)
           on conflict (id) do update set user_id = excluded.user_id, device_id = excluded.device_id, type = excluded.type, content = excluded.content
           returning to_json(synced_items)::text as row`, [JSON.stringify(list)]);
        return out.map((r) => JSON.parse(r.row));
      },
      async deleteRows({ userId, ids }) {
        const { rows } = await pool.query('delete from public.synced_items where user_id = $1 and id = any($2) returning id', [userId, ids]);
        return rows.map((r) => r.id);
      },
      async readRows({ userId, table = 'synced_items' }) {
        if (!['synced_items', 'devices'].includes(table)) throw new Error(`Unknown table ${table}`);
        const key = table === 'devices' ? 'device_id' : 'id';
        const { rows } = await pool.query(`select to_json(t)::text as row from public.${table} t where ($1::uuid is null or user_id = $1) order by ${key}`, [userId ?? null]);
        return rows.map((r) => JSON.parse(r.row));
      },
      reset() {
        faults.length = 0;
        requests.length = 0;
        realtime.control.configure({ systemMessage: 'ok', systemDelayMs: 0, oldRecordWithoutType: false });
      },
    };

    const controlRoutes = {
      'POST /users': (b) => control.createUser(b),
      'POST /oauth-user': (b) => control.pickOAuthUser(b),
      'POST /otp': (b) => control.mintOtpHash(b),
      'POST /id-token': (b) => control.mintIdToken(b),
      'POST /sessions': (b) => control.issueSession(b),
      'POST /revoke-sessions': (b) => control.revokeSessions(b),
      'POST /rows': (b) => control.writeRows(b),
      'POST /rows/delete': (b) => control.deleteRows(b),
      'POST /rows/read': (b) => control.readRows(b),
      'POST /faults': (b) => control.injectFault(b),
      'DELETE /faults': () => control.clearFaults(),
      'POST /clock': (b) => ({ now: control.advanceClock(Number(b?.advanceMs ?? 0)) }),
      'POST /expire-tokens': () => control.expireAccessTokens(),
      'GET /requests': () => control.requests(),
      'DELETE /requests': () => control.clearRequests(),
      'POST /realtime': (b) => realtime.control.configure(b),
      'POST /realtime/close': (b) => ({ closed: realtime.control.closeSockets(b) }),
      'POST /realtime/error': (b) => ({ channels: realtime.control.sendChannelError(b) }),
      'POST /realtime/system': (b) => ({ channels: realtime.control.sendSystem(b) }),
      'POST /realtime/emit': (b) => realtime.control.emitChange(b),
      'GET /realtime/channels': () => realtime.control.channels(),
      'POST /reset': () => control.reset(),
    };

    async function handleControl(req, res, path) {
      if (req.headers['x-standin-control'] !== controlToken) throw new HttpError(401, { message: 'Control token required' });
      const route = controlRoutes[`${req.method} ${path}`];
      if (!route) throw new HttpError(404, { message: `No control route ${req.method} ${path}` });
      const body = parseJsonBody(await readBody(req), () => new HttpError(400, { message: 'Invalid JSON' }));
      try {
        const result = await route(body ?? {});
        return sendJson(res, 200, result === undefined ? { ok: true } : result);
      } catch (error) {
        if (error instanceof HttpError) throw error;
        throw new HttpError(400, { message: error.message });
      }
    }

    function cors(req, res) {
      res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
      res.setHeader('Vary', 'Origin');
      res.setHeader('Access-Control-Expose-Headers', 'Content-Range, X-Supabase-Api-Version, Location');
      if (req.method === 'OPTIONS') {
        res.writeHead(204, {
          'Access-Control-Allow-Methods': 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS',
          'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] ?? '*',
          'Access-Control-Max-Age': '600',
        });
        res.end();
        return true;
      }
      return false;
    }

    async function route(req, res) {
      const url = new URL(req.url, 'https://stand-in');
      const path = url.pathname;
      if (path.startsWith('/__control/')) return handleControl(req, res, path.slice('/__control'.length));
      if (cors(req, res)) return;
      const entry = {
        kind: path.startsWith('/auth/') ? 'auth' : path.startsWith('/rest/') ? 'rest' : 'other',
        method: req.method,
        path,
        search: url.search,
        query: Object.fromEntries(url.searchParams),
        headers: {
          prefer: req.headers.prefer ?? null,
          accept: req.headers.accept ?? null,
          apikey: req.headers.apikey === anonKey ? 'anon-key' : req.headers.apikey ? 'wrong' : null,
          authorization: !bearerToken(req) ? null : bearerToken(req) === anonKey ? 'anon-key' : 'bearer',
        },
        status: null,
      };
      log(entry);
      res.on('finish', () => { entry.status = res.statusCode; });
      const fault = takeFault(req, path);
      if (fault?.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
      if (fault?.reset) return req.socket.destroy();
      if (fault?.hang) {
        hanging.add(res);
        res.on('close', () => hanging.delete(res));
        return;
      }
      if (fault?.status) {
        return sendJson(res, fault.status, fault.body ?? { code: String(fault.status), details: null, hint: null, message: `Injected failure ${fault.status}` });
      }
      if (req.headers.apikey !== anonKey && url.searchParams.get('apikey') !== anonKey && path !== '/auth/v1/authorize') {
        throw new HttpError(401, { message: 'Invalid API key', hint: 'Double check your Supabase `anon` or `service_role` API key.' });
      }
      if (path.startsWith('/auth/v1/')) return auth.handle(req, res, url, path.slice('/auth/v1'.length), entry);
      const restMatch = /^\/rest\/v1\/([A-Za-z_][A-Za-z0-9_]*)$/.exec(path);
      if (restMatch) {
        const identity = await identityFor(req);
        entry.headers.authorization = identity.role === 'anon' ? entry.headers.authorization : `user:${identity.sub}`;
        return rest.handle(req, res, url, restMatch[1], identity, entry);
      }
      throw new HttpError(404, { message: 'Not found' });
    }

    const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
      route(req, res).catch((error) => {
        if (res.headersSent) return res.destroy();
        if (error instanceof HttpError) return sendJson(res, error.status, error.body, error.headers);
        sendJson(res, 500, { code: 'PGRST000', details: null, hint: null, message: error.message });
      });
    });
    server.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url, 'https://stand-in');
      if (url.pathname !== '/realtime/v1/websocket') {
        socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
        return;
      }
      realtime.handleUpgrade(req, socket, head, url);
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(options.port ?? 443, host, resolve);
    });
    const port = server.address().port;
    const url = port === 443 ? `https://${host}` : `https://${host}:${port}`;

    let stopped = false;
    return {
      url,
      port,
      anonKey,
      certPath: tls.certPath,
      controlUrl: `${url}/__control`,
      controlToken,
      control,
      async stop() {
        if (stopped) return;
        stopped = true;
        realtime.close();
        for (const res of hanging) res.destroy();
        server.closeAllConnections?.();
        await new Promise((resolve) => server.close(resolve));
        await listener.end().catch(() => {});
        await pool.end().catch(() => {});
        if (pgServer) {
          await pgServer.stop();
        } else {
          const dropper = new pg.Client(connection);
          await dropper.connect();
          await dropper.query(`drop database if exists ${database} with (force)`).finally(() => dropper.end());
        }
        for (const fn of cleanups) fn();
      },
    };
  } catch (error) {
    if (pgServer) await pgServer.stop().catch(() => {});
    for (const fn of cleanups) fn();
    throw error;
  }
}
