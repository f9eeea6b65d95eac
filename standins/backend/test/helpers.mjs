import { randomUUID } from 'node:crypto';
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import { controlClient } from '../src/control-client.mjs';

export const control = controlClient();
export const { url, anonKey } = control.state;

export function memoryStorage() {
  const map = new Map();
  return {
    map,
    getItem: async (k) => (map.has(k) ? map.get(k) : null),
    setItem: async (k, v) => { map.set(k, v); },
    removeItem: async (k) => { map.delete(k); },
  };
}

// The page's client settings, with the ws transport (Node 20 has no WebSocket).
const clients = [];

export function makeClient(storage = memoryStorage()) {
  const client = createClient(url, anonKey, {
    auth: {
      flowType: 'pkce',
      autoRefreshToken: false,
      persistSession: true,
      detectSessionInUrl: false,
      storageKey: 'quillory-auth-token',
      storage,
    },
    realtime: { transport: WebSocket, params: { eventsPerSecond: 10 } },
  });
  clients.push(client);
  return client;
}

// Open sockets and their heartbeats would keep the test process alive.
export async function closeClients() {
  for (const client of clients.splice(0)) {
    await client.removeAllChannels();
    await client.realtime.disconnect();
  }
}

export async function newUser(prefix = 'user') {
  return control.createUser({ email: `${prefix}-${randomUUID().slice(0, 8)}@example.test`, provider: 'google' });
}

// The browser leg of OAuth: follow the authorize URL to the app's callback.
export async function followAuthorize(authorizeUrl) {
  const res = await fetch(authorizeUrl, { redirect: 'manual' });
  return { status: res.status, location: res.headers.get('location') };
}

export async function signedInClient(user) {
  const client = makeClient();
  const { token_hash } = await control.mintOtpHash({ userId: user.id, type: 'email' });
  const { error } = await client.auth.verifyOtp({ token_hash, type: 'email' });
  if (error) throw error;
  return client;
}

export function noteRow(id, userId, deviceId, content) {
  return { id, user_id: userId, device_id: deviceId, type: 'scratchpad-note', content };
}
