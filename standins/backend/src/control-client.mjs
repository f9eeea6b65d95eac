// Test-side client of the stand-in's control API (over HTTPS, for tests that
// run in another process than the stand-in). Needs the stand-in's
// certificate trusted, e.g. NODE_EXTRA_CA_CERTS=<certPath>.
import { readFileSync } from 'node:fs';

export function readState(file = process.env.QUILLORY_STANDIN_STATE) {
  if (!file) throw new Error('QUILLORY_STANDIN_STATE names no stand-in state file');
  return JSON.parse(readFileSync(file, 'utf8'));
}

export function controlClient(state = readState()) {
  async function call(method, path, body) {
    const res = await fetch(`${state.controlUrl}${path}`, {
      method,
      headers: { 'x-standin-control': state.controlToken, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await res.json();
    if (!res.ok) throw new Error(`control ${method} ${path}: ${data.message}`);
    return data;
  }
  return {
    state,
    createUser: (b) => call('POST', '/users', b),
    pickOAuthUser: (b) => call('POST', '/oauth-user', b),
    mintOtpHash: (b) => call('POST', '/otp', b),
    mintIdToken: (b) => call('POST', '/id-token', b),
    issueSession: (b) => call('POST', '/sessions', b),
    revokeSessions: (b) => call('POST', '/revoke-sessions', b),
    writeRows: (b) => call('POST', '/rows', b),
    deleteRows: (b) => call('POST', '/rows/delete', b),
    readRows: (b) => call('POST', '/rows/read', b),
    injectFault: (b) => call('POST', '/faults', b),
    clearFaults: () => call('DELETE', '/faults'),
    advanceClock: (advanceMs) => call('POST', '/clock', { advanceMs }),
    expireAccessTokens: () => call('POST', '/expire-tokens', {}),
    requests: () => call('GET', '/requests'),
    clearRequests: () => call('DELETE', '/requests'),
    configureRealtime: (b) => call('POST', '/realtime', b),
    closeRealtimeSockets: (b = {}) => call('POST', '/realtime/close', b),
    sendChannelError: (b = {}) => call('POST', '/realtime/error', b),
    sendSystem: (b = {}) => call('POST', '/realtime/system', b),
    emitChange: (b) => call('POST', '/realtime/emit', b),
    realtimeChannels: () => call('GET', '/realtime/channels'),
    reset: () => call('POST', '/reset', {}),
  };
}
