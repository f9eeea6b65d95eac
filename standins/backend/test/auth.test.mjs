import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';
import { decodeJwt } from 'jose';
import { control, followAuthorize, makeClient, memoryStorage, newUser, url, anonKey } from './helpers.mjs';

async function oauthSignIn(client, provider = 'google') {
  const { data, error } = await client.auth.signInWithOAuth({
    provider, options: { redirectTo: 'quillory://auth/callback', skipBrowserRedirect: true },
  });
  assert.equal(error, null);
  return data.url;
}

test('PKCE sign-in: authorize redirects with a one-time code the verifier exchanges once', async () => {
  const user = await newUser('pkce');
  await control.pickOAuthUser({ userId: user.id });
  const storage = memoryStorage();
  const client = makeClient(storage);
  const authorizeUrl = new URL(await oauthSignIn(client));
  assert.equal(authorizeUrl.pathname, '/auth/v1/authorize');
  assert.equal(authorizeUrl.searchParams.get('code_challenge_method'), 's256');

  const { status, location } = await followAuthorize(authorizeUrl);
  assert.equal(status, 302);
  const callback = new URL(location);
  assert.equal(`${callback.protocol}//${callback.host}${callback.pathname}`, 'quillory://auth/callback');
  const code = callback.searchParams.get('code');

  const { data, error } = await client.auth.exchangeCodeForSession(code);
  assert.equal(error, null);
  assert.equal(data.user.id, user.id);
  assert.equal(data.user.email, user.email);
  const claims = decodeJwt(data.session.access_token);
  assert.equal(claims.sub, user.id);
  assert.ok(claims.exp > claims.iat);
  assert.ok(JSON.parse(storage.map.get('quillory-auth-token')).refresh_token);

  // The code was spent: a second client with a fresh verifier cannot reuse it.
  const other = makeClient();
  await oauthSignIn(other);
  const again = await other.auth.exchangeCodeForSession(code);
  assert.equal(again.error?.status, 404);
});

test('PKCE refusals: a wrong verifier, the plain method and an unknown redirect', async () => {
  const user = await newUser('pkce-bad');
  await control.pickOAuthUser({ userId: user.id });
  const client = makeClient();
  const { location } = await followAuthorize(await oauthSignIn(client));
  const code = new URL(location).searchParams.get('code');
  const res = await fetch(`${url}/auth/v1/token?grant_type=pkce`, {
    method: 'POST', headers: { apikey: anonKey, 'content-type': 'application/json' },
    body: JSON.stringify({ auth_code: code, code_verifier: 'not-the-verifier-0123456789012345678901234' }),
  });
  assert.equal(res.status, 400);
  assert.equal((await res.json()).error_code, 'bad_code_verifier');

  const verifier = 'v'.repeat(43);
  const cases = [
    { method: 'plain', challenge: verifier, redirect: 'quillory://auth/callback' },
    { method: 's256', challenge: createHash('sha256').update(verifier).digest('base64url'), redirect: 'https://evil.example/cb' },
  ];
  for (const c of cases) {
    const q = new URLSearchParams({ provider: 'google', redirect_to: c.redirect, code_challenge: c.challenge, code_challenge_method: c.method });
    const { status } = await followAuthorize(`${url}/auth/v1/authorize?${q}`);
    assert.equal(status, 400, c.method);
  }
});

test('OTP sign-in: a token hash verifies once, then 403 with the auth error shape', async () => {
  const user = await newUser('otp');
  const { token_hash } = await control.mintOtpHash({ email: user.email, type: 'magiclink' });
  const client = makeClient();
  const wrongType = await client.auth.verifyOtp({ token_hash, type: 'email' });
  assert.equal(wrongType.error?.status, 403);

  const { token_hash: hash } = await control.mintOtpHash({ email: user.email, type: 'magiclink' });
  const first = await client.auth.verifyOtp({ token_hash: hash, type: 'magiclink' });
  assert.equal(first.error, null);
  assert.equal(first.data.user.id, user.id);
  const second = await makeClient().auth.verifyOtp({ token_hash: hash, type: 'magiclink' });
  assert.equal(second.error?.status, 403);
  assert.equal(second.error?.code, 'otp_expired');
});

test('refresh rotation: a new pair each time, the old token reusable only inside the window', async () => {
  const user = await newUser('refresh');
  const client = makeClient();
  const { token_hash } = await control.mintOtpHash({ userId: user.id });
  const { data: signedIn } = await client.auth.verifyOtp({ token_hash, type: 'email' });
  const first = signedIn.session;

  const { data, error } = await client.auth.refreshSession();
  assert.equal(error, null);
  assert.notEqual(data.session.refresh_token, first.refresh_token);
  assert.equal(decodeJwt(data.session.access_token).sub, user.id);

  const raw = (token) => fetch(`${url}/auth/v1/token?grant_type=refresh_token`, {
    method: 'POST', headers: { apikey: anonKey, 'content-type': 'application/json' },
    body: JSON.stringify({ refresh_token: token }),
  });
  // Inside the reuse window the old token answers with the newest one.
  const reused = await raw(first.refresh_token);
  assert.equal(reused.status, 200);
  assert.equal((await reused.json()).refresh_token, data.session.refresh_token);

  // Outside it, reuse is refused and burns the session.
  await control.advanceClock(60_000);
  const late = await raw(first.refresh_token);
  assert.equal(late.status, 400);
  assert.equal((await late.json()).error_code, 'refresh_token_already_used');
  const after = await raw(data.session.refresh_token);
  assert.equal(after.status, 400);
});

test('an expired access token is refused by /user and the session refresh recovers', async () => {
  const user = await newUser('expire');
  const client = makeClient();
  const { token_hash } = await control.mintOtpHash({ userId: user.id });
  await client.auth.verifyOtp({ token_hash, type: 'email' });
  await control.expireAccessTokens();
  const stale = await client.auth.getUser();
  assert.equal(stale.error?.status, 403);
  const { error } = await client.auth.refreshSession();
  assert.equal(error, null);
  const fresh = await client.auth.getUser();
  assert.equal(fresh.data.user.id, user.id);
});

test('sign-out revokes every session of the user (global scope)', async () => {
  const user = await newUser('signout');
  const a = makeClient();
  const b = makeClient();
  for (const client of [a, b]) {
    const { token_hash } = await control.mintOtpHash({ userId: user.id });
    await client.auth.verifyOtp({ token_hash, type: 'email' });
  }
  const storedB = (await b.auth.getSession()).data.session;
  const { error } = await a.auth.signOut();
  assert.equal(error, null);
  assert.equal((await a.auth.getSession()).data.session, null);
  const log = await control.requests();
  assert.ok(log.some((r) => r.path === '/auth/v1/logout' && r.query.scope === 'global' && r.status === 204));

  const refreshed = await b.auth.refreshSession({ refresh_token: storedB.refresh_token });
  assert.equal(refreshed.error?.status, 400);
  const user404 = await b.auth.getUser(storedB.access_token);
  assert.equal(user404.data.user, null);
});

test('setSession takes a token pair and updatePassword answers the user', async () => {
  const user = await newUser('set');
  const session = await control.issueSession({ userId: user.id });
  const client = makeClient();
  const { data, error } = await client.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });
  assert.equal(error, null);
  assert.equal(data.user.id, user.id);
  const weak = await client.auth.updateUser({ password: '123' });
  assert.equal(weak.error?.status, 422);
  const ok = await client.auth.updateUser({ password: 'a-long-password' });
  assert.equal(ok.error, null);
  assert.equal(ok.data.user.id, user.id);
});
