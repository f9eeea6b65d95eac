// A self-signed certificate for 127.0.0.1 and localhost, made at start with
// the openssl command line tool.
import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export async function makeCertificate(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const certPath = join(dir, 'backend-cert.pem');
  const keyPath = join(dir, 'backend-key.pem');
  await run('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', keyPath, '-out', certPath, '-days', '7', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,digitalSignature,keyCertSign',
    '-addext', 'extendedKeyUsage=serverAuth',
  ], { timeout: 30_000 });
  return { certPath, keyPath, cert: readFileSync(certPath), key: readFileSync(keyPath) };
}
