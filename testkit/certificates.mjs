// A certificate for 127.0.0.1 made with the openssl command: self-signed,
// valid for a day, its key unencrypted. For servers the tests run on
// loopback over TLS (a node serving HTTPS, a reverse proxy in front of one).

import { execFile } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';

/**
 * Writes NAME.key and NAME.crt into `folder`; resolves to { key, cert }
 * (their paths) and `pem`, the certificate's text for a client's `ca`.
 */
export async function loopbackCertificate(folder, name = 'loopback') {
  const key = join(folder, `${name}.key`);
  const cert = join(folder, `${name}.crt`);
  await promisify(execFile)(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'ec',
      '-pkeyopt',
      'ec_paramgen_curve:P-256',
      '-nodes',
      '-keyout',
      key,
      '-out',
      cert,
      '-days',
      '1',
      '-subj',
      '/CN=127.0.0.1',
      '-addext',
      'subjectAltName=IP:127.0.0.1',
    ],
    { timeout: 30000 },
  );
  return { key, cert, pem: await readFile(cert) };
}
