// Access tokens: HS256 JWTs signed with a per-start secret, checked against
// the stand-in's clock (which tests may move forward).
import { SignJWT, jwtVerify, errors as joseErrors } from 'jose';

export class TokenError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind; // "expired" | "invalid"
  }
}

export function createTokenService({ secret, issuer, clock, lifetimeSeconds = 3600 }) {
  const key = new TextEncoder().encode(secret);
  // Raised by expireIssued: tokens of an older generation count as expired.
  let generation = 0;
  return {
    lifetimeSeconds,
    async sign(user, sessionId) {
      const iat = Math.floor(clock.now() / 1000);
      const token = await new SignJWT({
        email: user.email,
        role: 'authenticated',
        session_id: sessionId,
        aal: 'aal1',
        is_anonymous: false,
        standin_gen: generation,
        app_metadata: { provider: user.provider, providers: [user.provider] },
        user_metadata: {},
      })
        .setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
        .setSubject(user.id)
        .setAudience('authenticated')
        .setIssuer(issuer)
        .setIssuedAt(iat)
        .setExpirationTime(iat + this.lifetimeSeconds)
        .sign(key);
      return { token, expiresAt: iat + this.lifetimeSeconds };
    },
    async verify(token) {
      let payload;
      try {
        ({ payload } = await jwtVerify(token, key, {
          algorithms: ['HS256'],
          audience: 'authenticated',
          currentDate: new Date(clock.now()),
        }));
      } catch (error) {
        if (error instanceof joseErrors.JWTExpired) throw new TokenError('expired', 'JWT expired');
        throw new TokenError('invalid', 'JWT could not be verified');
      }
      if (typeof payload.sub !== 'string' || typeof payload.session_id !== 'string') {
        throw new TokenError('invalid', 'JWT lacks its subject or session');
      }
      if (payload.standin_gen !== generation) throw new TokenError('expired', 'JWT expired');
      return payload;
    },
    // Every token issued up to now counts as expired from now on.
    expireIssued() {
      generation += 1;
    },
  };
}
