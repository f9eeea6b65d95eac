// /auth/v1: the sign-in subset the page's backend client uses (PKCE OAuth,
// one-time token hashes, refresh with rotation, sign-out, the user record).
import { createHash, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { HttpError, bearerToken, parseJsonBody, readBody, sendJson } from './http-util.mjs';
import { TokenError } from './tokens.mjs';

const CODE_LIFETIME_MS = 5 * 60 * 1000;
const OTP_LIFETIME_MS = 60 * 60 * 1000;
const OTP_TYPES = new Set(['email', 'magiclink', 'signup', 'recovery', 'invite', 'email_change']);
const PROVIDERS = new Set(['google', 'apple']);

function authError(status, errorCode, msg) {
  return new HttpError(status, { code: status, error_code: errorCode, msg });
}

function randomToken(bytes = 24) {
  return randomBytes(bytes).toString('base64url');
}

function sameText(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && timingSafeEqual(x, y);
}

export function createAuth({ tokens, clock, refreshReuseMs, allowedRedirects }) {
  const users = new Map(); // id -> user
  const usersByEmail = new Map();
  const codes = new Map(); // auth code -> flow
  const otps = new Map(); // token hash -> { userId, type, expiresAt }
  const idTokens = new Map(); // test id token -> { userId, provider }
  const sessions = new Map(); // session id -> { userId, revoked }
  const refreshTokens = new Map(); // token -> { sessionId, rotatedAt, child }
  let oauthUserId = null;

  function nowIso() {
    return new Date(clock.now()).toISOString();
  }

  function publicUser(user) {
    return {
      id: user.id,
      aud: 'authenticated',
      role: 'authenticated',
      email: user.email,
      email_confirmed_at: user.created_at,
      phone: '',
      confirmed_at: user.created_at,
      last_sign_in_at: user.last_sign_in_at ?? null,
      app_metadata: { provider: user.provider, providers: [user.provider] },
      user_metadata: {},
      identities: [],
      created_at: user.created_at,
      updated_at: user.updated_at,
      is_anonymous: false,
    };
  }

  function createUser({ email, provider = 'email', id = randomUUID(), createdAt = null } = {}) {
    if (typeof email !== 'string' || !email.includes('@')) throw new Error('createUser needs an e-mail address');
    const key = email.toLowerCase();
    if (usersByEmail.has(key)) return publicUser(usersByEmail.get(key));
    const at = createdAt ?? nowIso();
    const user = { id, email, provider, created_at: at, updated_at: at, password: null };
    users.set(id, user);
    usersByEmail.set(key, user);
    return publicUser(user);
  }

  function findUser({ email, userId }) {
    const user = userId ? users.get(userId) : usersByEmail.get(String(email ?? '').toLowerCase());
    if (!user) throw new Error(`No test user ${userId ?? email}`);
    return user;
  }

  async function issueSession(user, sessionId = randomUUID()) {
    if (!sessions.has(sessionId)) sessions.set(sessionId, { userId: user.id, revoked: false });
    const refreshToken = randomToken();
    refreshTokens.set(refreshToken, { sessionId, rotatedAt: null, child: null });
    const { token, expiresAt } = await tokens.sign(user, sessionId);
    user.last_sign_in_at = nowIso();
    return {
      refreshToken,
      body: {
        access_token: token,
        token_type: 'bearer',
        expires_in: tokens.lifetimeSeconds,
        expires_at: expiresAt,
        refresh_token: refreshToken,
        user: publicUser(user),
      },
    };
  }

  async function requireUserToken(req) {
    const token = bearerToken(req);
    if (!token) throw authError(401, 'no_authorization', 'This endpoint requires a Bearer token');
    let claims;
    try {
      claims = await tokens.verify(token);
    } catch (error) {
      if (error instanceof TokenError && error.kind === 'expired') {
        throw authError(403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired');
      }
      throw authError(403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature');
    }
    const session = sessions.get(claims.session_id);
    if (!session || session.revoked) {
      throw authError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
    }
    const user = users.get(claims.sub);
    if (!user) throw authError(403, 'user_not_found', 'User from sub claim in JWT does not exist');
    return { claims, user };
  }

  function authorize(url, res) {
    const q = url.searchParams;
    const provider = q.get('provider');
    const redirectTo = q.get('redirect_to');
    const challenge = q.get('code_challenge');
    const method = (q.get('code_challenge_method') ?? '').toLowerCase();
    if (!PROVIDERS.has(provider)) throw authError(400, 'validation_failed', `Unsupported provider: ${provider}`);
    if (!redirectTo || !allowedRedirects.includes(redirectTo)) {
      throw authError(400, 'validation_failed', 'redirect_to is not an allowed redirect URL');
    }
    // The page must prove its verifier with SHA-256; "plain" means it had no
    // secure crypto and must not pass here unnoticed.
    if (method !== 's256' || !challenge) {
      throw authError(400, 'validation_failed', 'PKCE requires code_challenge with code_challenge_method S256');
    }
    const target = new URL(redirectTo);
    if (!oauthUserId || !users.has(oauthUserId)) {
      target.searchParams.set('error', 'access_denied');
      target.searchParams.set('error_description', 'No test user was picked for OAuth sign-in');
    } else {
      const code = randomUUID();
      codes.set(code, { userId: oauthUserId, challenge, provider, expiresAt: clock.now() + CODE_LIFETIME_MS });
      target.searchParams.set('code', code);
    }
    res.writeHead(302, { Location: target.toString(), 'Content-Length': 0 });
    res.end();
  }

  async function pkceGrant(body) {
    const { auth_code: code, code_verifier: verifier } = body ?? {};
    if (typeof code !== 'string' || typeof verifier !== 'string' || !code || !verifier) {
      throw authError(400, 'validation_failed', 'auth_code and code_verifier are required');
    }
    const flow = codes.get(code);
    codes.delete(code); // one attempt per code, right or wrong
    if (!flow || flow.expiresAt < clock.now()) {
      throw authError(404, 'flow_state_not_found', 'invalid flow state, no valid flow state found');
    }
    const expected = createHash('sha256').update(verifier).digest('base64url');
    if (!sameText(expected, flow.challenge)) {
      throw authError(400, 'bad_code_verifier', 'code challenge does not match previously saved code verifier');
    }
    return (await issueSession(users.get(flow.userId))).body;
  }

  async function refreshGrant(body) {
    const token = body?.refresh_token;
    if (typeof token !== 'string' || !token) throw authError(400, 'validation_failed', 'refresh_token is required');
    const entry = refreshTokens.get(token);
    if (!entry) throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
    const session = sessions.get(entry.sessionId);
    if (!session || session.revoked) {
      throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
    }
    const user = users.get(session.userId);
    if (entry.rotatedAt !== null) {
      // A client that lost the answer (or stored the older token) may use it
      // once more for a short while and gets the newest token of its chain.
      if (clock.now() - entry.rotatedAt <= refreshReuseMs) {
        let newest = entry.child;
        while (refreshTokens.get(newest)?.child) newest = refreshTokens.get(newest).child;
        const reissued = await issueSession(user, entry.sessionId);
        refreshTokens.delete(reissued.refreshToken);
        return { ...reissued.body, refresh_token: newest };
      }
      session.revoked = true; // reuse outside the window: the whole session is burnt
      throw authError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
    }
    const next = await issueSession(user, entry.sessionId);
    entry.rotatedAt = clock.now();
    entry.child = next.refreshToken;
    return next.body;
  }

  async function idTokenGrant(body) {
    const entry = idTokens.get(body?.id_token);
    idTokens.delete(body?.id_token);
    if (!entry || entry.provider !== body?.provider) throw authError(400, 'bad_oauth_callback', 'Bad ID token');
    return (await issueSession(users.get(entry.userId))).body;
  }

  async function verify(body) {
    const { token_hash: hash, type } = body ?? {};
    if (typeof hash !== 'string' || !hash || !OTP_TYPES.has(type)) {
      throw authError(400, 'validation_failed', 'Verify requires a token_hash and a valid type');
    }
    const entry = otps.get(hash);
    otps.delete(hash);
    if (!entry || entry.expiresAt < clock.now() || entry.type !== type) {
      throw authError(403, 'otp_expired', 'Email link is invalid or has expired');
    }
    return (await issueSession(users.get(entry.userId))).body;
  }

  async function logout(req, url) {
    const { claims } = await requireUserToken(req);
    const scope = url.searchParams.get('scope') ?? 'global';
    if (!['global', 'local', 'others'].includes(scope)) throw authError(400, 'validation_failed', 'Invalid scope');
    for (const [id, session] of sessions) {
      if (session.userId !== claims.sub) continue;
      const isThis = id === claims.session_id;
      if (scope === 'global' || (scope === 'local' && isThis) || (scope === 'others' && !isThis)) session.revoked = true;
    }
  }

  async function handle(req, res, url, subpath, log) {
    if (req.method === 'GET' && subpath === '/authorize') return authorize(url, res);
    if (req.method === 'GET' && subpath === '/health') return sendJson(res, 200, { name: 'GoTrue', description: 'stand-in' });
    const text = req.method === 'GET' ? '' : await readBody(req);
    const body = parseJsonBody(text, () => authError(400, 'bad_json', 'Could not parse request body as JSON'));
    log.body = redact(body);
    if (req.method === 'POST' && subpath === '/token') {
      const grant = url.searchParams.get('grant_type');
      const grants = { pkce: pkceGrant, refresh_token: refreshGrant, id_token: idTokenGrant };
      if (!grants[grant]) throw authError(400, 'unsupported_grant_type', 'Unsupported grant type');
      return sendJson(res, 200, await grants[grant](body));
    }
    if (req.method === 'POST' && subpath === '/verify') return sendJson(res, 200, await verify(body));
    if (req.method === 'POST' && subpath === '/logout') {
      await logout(req, url);
      res.writeHead(204);
      return res.end();
    }
    if (subpath === '/user' && (req.method === 'GET' || req.method === 'PUT')) {
      const { user } = await requireUserToken(req);
      if (req.method === 'PUT') {
        if (body?.password !== undefined) {
          if (typeof body.password !== 'string' || body.password.length < 6) {
            throw new HttpError(422, { code: 422, error_code: 'weak_password', msg: 'Password should be at least 6 characters.', weak_password: { reasons: ['length'] } });
          }
          user.password = createHash('sha256').update(body.password).digest('hex');
        }
        user.updated_at = nowIso();
      }
      return sendJson(res, 200, publicUser(user));
    }
    throw authError(404, 'not_found', 'Not found');
  }

  return {
    handle,
    control: {
      createUser,
      pickOAuthUser({ email, userId }) {
        oauthUserId = findUser({ email, userId }).id;
        return publicUser(users.get(oauthUserId));
      },
      mintOtpHash({ email, userId, type = 'email' }) {
        if (!OTP_TYPES.has(type)) throw new Error(`Unknown one-time token type ${type}`);
        const user = findUser({ email, userId });
        const tokenHash = createHash('sha224').update(randomToken()).digest('hex');
        otps.set(tokenHash, { userId: user.id, type, expiresAt: clock.now() + OTP_LIFETIME_MS });
        return { token_hash: tokenHash, type };
      },
      mintIdToken({ email, userId, provider = 'google' }) {
        const user = findUser({ email, userId });
        const idToken = randomToken();
        idTokens.set(idToken, { userId: user.id, provider });
        return { id_token: idToken, provider };
      },
      async issueSession({ email, userId }) {
        return (await issueSession(findUser({ email, userId }))).body;
      },
      revokeSessions({ email, userId }) {
        const user = findUser({ email, userId });
        for (const session of sessions.values()) if (session.userId === user.id) session.revoked = true;
      },
      findUser: (who) => publicUser(findUser(who)),
    },
  };
}

const SECRET_FIELDS = new Set(['refresh_token', 'code_verifier', 'auth_code', 'password', 'token_hash', 'id_token', 'access_token']);

function redact(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return body;
  return Object.fromEntries(Object.entries(body).map(([k, v]) => [k, SECRET_FIELDS.has(k) && v ? '[redacted]' : v]));
}
