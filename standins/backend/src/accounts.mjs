// Accounts kept from one run to the next in a small file: the same e-mail
// signs in as the same user id (and creation time), so what an app holds for
// that user from an earlier run is still that user's.
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';

const isAccount = (a) => a && typeof a.email === 'string' && typeof a.id === 'string' && typeof a.provider === 'string';

export function keptAccounts(file) {
  let accounts = [];
  if (existsSync(file)) {
    try {
      const parsed = JSON.parse(readFileSync(file, 'utf8'));
      accounts = Array.isArray(parsed?.accounts) ? parsed.accounts.filter(isAccount) : [];
    } catch {
      renameSync(file, `${file}.unreadable`); // set aside, not overwritten
    }
  }
  return {
    accounts,
    keep(user) {
      const email = user.email.toLowerCase();
      if (accounts.some((a) => a.email.toLowerCase() === email)) return;
      accounts.push({ email: user.email, id: user.id, provider: user.app_metadata.provider, created_at: user.created_at });
      mkdirSync(dirname(file), { recursive: true, mode: 0o700 });
      const next = `${file}.${process.pid}.tmp`;
      writeFileSync(next, `${JSON.stringify({ accounts }, null, 2)}\n`, { mode: 0o600 });
      renameSync(next, file);
    },
  };
}
