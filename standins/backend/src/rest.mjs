// /rest/v1: the PostgREST subset the page uses on synced_items and devices.
// Every statement runs in its own transaction as role "authenticated" (with
// the token's subject) or "anon", so the row-level security of the schema
// decides what a request may see and write.
import { HttpError, parseJsonBody, readBody, sendJson } from './http-util.mjs';

export const TABLES = {
  synced_items: {
    key: ['id'],
    columns: ['id', 'user_id', 'device_id', 'type', 'content', 'created_at', 'updated_at'],
  },
  devices: {
    key: ['device_id'],
    columns: ['device_id', 'user_id', 'name', 'platform', 'last_sync_at', 'created_at', 'updated_at'],
  },
};

const OPERATORS = { eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=', like: 'like', ilike: 'ilike' };
const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'on_conflict', 'columns']);

function pgrstError(status, code, message, details = null, hint = null) {
  return new HttpError(status, { code, details, hint, message });
}

function parseError(message, details = null) {
  return pgrstError(400, 'PGRST100', message, details);
}

function quoteIdent(name) {
  return `"${name.replaceAll('"', '""')}"`;
}

function checkColumn(table, name) {
  if (!TABLES[table].columns.includes(name)) {
    throw pgrstError(400, '42703', `column ${table}.${name} does not exist`);
  }
  return quoteIdent(name);
}

// Splits "a,b,(c,d),\"e,f\"" at top-level commas.
function splitTopLevel(text) {
  const parts = [];
  let depth = 0;
  let quoted = false;
  let current = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\\' && quoted && i + 1 < text.length) {
      current += c + text[++i];
      continue;
    }
    if (c === '"') quoted = !quoted;
    else if (!quoted && c === '(') depth++;
    else if (!quoted && c === ')') depth--;
    if (c === ',' && depth === 0 && !quoted) {
      parts.push(current);
      current = '';
    } else {
      current += c;
    }
  }
  if (quoted || depth !== 0) throw parseError('Unbalanced quotes or parentheses in filter', text);
  parts.push(current);
  return parts;
}

function unquote(value) {
  if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) {
    return value.slice(1, -1).replace(/\\(.)/g, '$1');
  }
  return value;
}

class Params {
  constructor() {
    this.values = [];
  }
  add(value) {
    this.values.push(value);
    return `$${this.values.length}`;
  }
}

// "op.value" (optionally "not.op.value") against one column.
function compileCondition(table, column, expression, params) {
  const col = checkColumn(table, column);
  let rest = expression;
  let negate = false;
  if (rest.startsWith('not.')) {
    negate = true;
    rest = rest.slice(4);
  }
  const dot = rest.indexOf('.');
  if (dot < 0) throw parseError(`Invalid filter for ${column}`, expression);
  const op = rest.slice(0, dot);
  const value = rest.slice(dot + 1);
  let sql;
  if (OPERATORS[op]) {
    sql = `${col} ${OPERATORS[op]} ${params.add(unquote(value))}`;
  } else if (op === 'is') {
    const literal = { null: 'null', true: 'true', false: 'false', unknown: 'unknown' }[value.toLowerCase()];
    if (!literal) throw parseError(`Invalid "is" value for ${column}`, value);
    sql = `${col} is ${literal}`;
  } else if (op === 'in') {
    if (!value.startsWith('(') || !value.endsWith(')')) throw parseError(`Invalid "in" list for ${column}`, value);
    const items = value.length === 2 ? [] : splitTopLevel(value.slice(1, -1)).map(unquote);
    sql = items.length === 0 ? 'false' : `${col} in (${items.map((v) => params.add(v)).join(', ')})`;
  } else {
    throw parseError(`Unknown operator "${op}"`, expression);
  }
  return negate ? `not (${sql})` : sql;
}

// Body of or=(...) / and=(...): items are "col.op.value" or nested "or(...)".
function compileLogic(table, joiner, body, params) {
  if (!body.startsWith('(') || !body.endsWith(')')) throw parseError('Logic filter must be parenthesised', body);
  const parts = splitTopLevel(body.slice(1, -1)).map((item) => {
    const nested = /^(not\.)?(or|and)(\(.*\))$/s.exec(item);
    if (nested) {
      const sql = compileLogic(table, nested[2], nested[3], params);
      return nested[1] ? `not ${sql}` : sql;
    }
    const dot = item.indexOf('.');
    if (dot < 0) throw parseError('Invalid logic filter item', item);
    return compileCondition(table, item.slice(0, dot), item.slice(dot + 1), params);
  });
  return `(${parts.join(joiner === 'or' ? ' or ' : ' and ')})`;
}

function compileWhere(table, searchParams, params) {
  const conditions = [];
  for (const [name, value] of searchParams) {
    if (RESERVED.has(name)) continue;
    const logic = /^(not\.)?(or|and)$/.exec(name);
    if (logic) {
      const sql = compileLogic(table, logic[2], value, params);
      conditions.push(logic[1] ? `not ${sql}` : sql);
    } else {
      conditions.push(compileCondition(table, name, value, params));
    }
  }
  return conditions.length ? `where ${conditions.join(' and ')}` : '';
}

function compileSelect(table, select) {
  if (!select || select === '*') return '*';
  return select.split(',').map((item) => {
    const name = item.trim();
    if (name === '*') return '*';
    return checkColumn(table, unquote(name));
  }).join(', ');
}

function compileOrder(table, order) {
  if (!order) return '';
  const items = order.split(',').map((item) => {
    const [column, ...mods] = item.split('.');
    let sql = checkColumn(table, column);
    for (const mod of mods) {
      const word = { asc: 'asc', desc: 'desc', nullsfirst: 'nulls first', nullslast: 'nulls last' }[mod];
      if (!word) throw parseError(`Invalid order modifier "${mod}"`, order);
      sql += ` ${word}`;
    }
    return sql;
  });
  return `order by ${items.join(', ')}`;
}

function compileLimit(searchParams, params) {
  let sql = '';
  for (const name of ['limit', 'offset']) {
    const raw = searchParams.get(name);
    if (raw === null) continue;
    if (!/^\d+$/.test(raw)) throw parseError(`Invalid ${name}`, raw);
    sql += ` ${name} ${params.add(Number(raw))}`;
  }
  return sql;
}

function parsePrefer(req) {
  const prefer = {};
  for (const item of String(req.headers.prefer ?? '').split(',')) {
    const [k, v] = item.trim().split('=');
    if (k) prefer[k] = v ?? '';
  }
  return prefer;
}

function parseColumnsParam(table, raw) {
  return splitTopLevel(raw).map((c) => unquote(c.trim())).map((c) => (checkColumn(table, c), c));
}

const ERROR_STATUS = { '23505': 409, '23503': 409, '40001': 409, '22P02': 400, '21000': 500 };

function mapPgError(error, role) {
  const code = error.code ?? '';
  let status = ERROR_STATUS[code];
  if (code === '42501') status = role === 'anon' ? 401 : 403;
  if (!status) status = code.startsWith('22') || code.startsWith('23') ? 400 : code.startsWith('42') ? 400 : 500;
  return pgrstError(status, code || 'PGRST000', error.message, error.detail ?? null, error.hint ?? null);
}

export function createRest({ pool }) {
  async function runAs(identity, work) {
    const client = await pool.connect();
    try {
      await client.query('begin');
      await client.query(`set local role ${identity.role === 'anon' ? 'anon' : 'authenticated'}`);
      await client.query(`select set_config('request.jwt.claim.sub', $1, true), set_config('request.jwt.claims', $2, true)`,
        [identity.sub ?? '', JSON.stringify(identity.claims ?? { role: 'anon' })]);
      const result = await work(client);
      await client.query(result.rollback ? 'rollback' : 'commit');
      return result;
    } catch (error) {
      await client.query('rollback').catch(() => {});
      if (error instanceof HttpError) throw error;
      throw mapPgError(error, identity.role);
    } finally {
      client.release();
    }
  }

  async function handle(req, res, url, table, identity, log) {
    if (!TABLES[table]) {
      throw pgrstError(404, 'PGRST205', `Could not find the table 'public.${table}' in the schema cache`);
    }
    const q = url.searchParams;
    const prefer = parsePrefer(req);
    const wantsObject = String(req.headers.accept ?? '').startsWith('application/vnd.pgrst.object+json');
    const params = new Params();
    const name = `public.${quoteIdent(table)}`;
    const selectList = compileSelect(table, q.get('select'));
    let statement;
    let status = 200;
    let returns = true;

    if (req.method === 'GET' || req.method === 'HEAD') {
      statement = `pgrst_t as (select ${selectList} from ${name} ${compileWhere(table, q, params)} ${compileOrder(table, q.get('order'))}${compileLimit(q, params)})`;
    } else if (req.method === 'POST' || req.method === 'PATCH') {
      const body = parseJsonBody(await readBody(req), () => pgrstError(400, 'PGRST102', 'Empty or invalid json'));
      log.body = body;
      if (body === null || typeof body !== 'object') throw pgrstError(400, 'PGRST102', 'Empty or invalid json');
      const rows = Array.isArray(body) ? body : [body];
      const columns = q.get('columns') ? parseColumnsParam(table, q.get('columns')) : Object.keys(rows[0] ?? {});
      for (const c of columns) checkColumn(table, c);
      const cols = columns.map(quoteIdent).join(', ');
      returns = prefer.return === 'representation';
      if (req.method === 'POST') {
        status = 201;
        if (rows.length === 0 || columns.length === 0) {
          statement = `pgrst_t as (select ${selectList} from ${name} where false)`;
        } else {
          const source = `select ${cols} from json_populate_recordset(null::${name}, ${params.add(JSON.stringify(rows))}::json)`;
          let conflict = '';
          if (prefer.resolution === 'merge-duplicates' || prefer.resolution === 'ignore-duplicates') {
            const target = q.get('on_conflict') ? q.get('on_conflict').split(',').map((c) => checkColumn(table, c.trim())) : TABLES[table].key.map(quoteIdent);
            conflict = prefer.resolution === 'ignore-duplicates'
              ? `on conflict (${target.join(', ')}) do nothing`
              : `on conflict (${target.join(', ')}) do update set ${columns.map((c) => `${quoteIdent(c)} = excluded.${quoteIdent(c)}`).join(', ')}`;
          }
          statement = `pgrst_written as (insert into ${name} (${cols}) ${source} ${conflict} returning *), pgrst_t as (select ${selectList} from pgrst_written)`;
        }
      } else {
        if (Array.isArray(body) || columns.length === 0) throw pgrstError(400, 'PGRST102', 'PATCH needs one JSON object');
        const where = compileWhere(table, q, params);
        const source = `select ${cols} from json_populate_record(null::${name}, ${params.add(JSON.stringify(body))}::json)`;
        statement = `pgrst_written as (update ${name} set (${cols}) = (${source}) ${where} returning *), pgrst_t as (select ${selectList} from pgrst_written)`;
        status = returns ? 200 : 204;
      }
      if (!returns && req.method === 'POST') status = 201;
    } else if (req.method === 'DELETE') {
      returns = prefer.return === 'representation';
      statement = `pgrst_written as (delete from ${name} ${compileWhere(table, q, params)} returning *), pgrst_t as (select ${selectList} from pgrst_written)`;
      status = returns ? 200 : 204;
    } else {
      throw pgrstError(405, 'PGRST117', `Unsupported HTTP method: ${req.method}`);
    }

    const wantsCount = prefer.count === 'exact';
    const sql = `with ${statement} select coalesce(json_agg(pgrst_t), '[]')::text as body, count(*)::int as n from pgrst_t`;
    const result = await runAs(identity, async (client) => {
      const { rows } = await client.query(sql, params.values);
      const { body, n } = rows[0];
      let total = null;
      if (wantsCount && req.method === 'GET') {
        const countParams = new Params();
        const where = compileWhere(table, q, countParams);
        total = (await client.query(`select count(*)::int as n from ${name} ${where}`, countParams.values)).rows[0].n;
      }
      // A single-object request that does not match exactly one row writes nothing.
      if (wantsObject && n !== 1) return { rollback: true, n };
      return { body, n, total };
    });

    if (wantsObject && result.n !== 1) {
      throw pgrstError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned', `The result contains ${result.n} rows`);
    }
    const headers = {
      'Content-Range': `${result.n ? `0-${result.n - 1}` : '*'}/${result.total ?? (wantsCount ? result.n : '*')}`,
    };
    if (!returns && req.method !== 'GET') {
      res.writeHead(status, headers);
      return res.end();
    }
    let text = result.body;
    if (wantsObject) text = JSON.stringify(JSON.parse(text)[0]);
    if (req.method === 'HEAD') {
      res.writeHead(status, headers);
      return res.end();
    }
    return sendJson(res, status, text, headers);
  }

  return { handle, runAs };
}
