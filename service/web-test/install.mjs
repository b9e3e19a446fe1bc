// Installs the test's npm packages, as package-lock.json pins them, into the
// folder given as the argument (a build folder, so that the source tree stays
// clean): copies package.json and package-lock.json there and runs `npm ci`.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dest = process.argv[2];
if (!dest) {
  console.error('usage: node install.mjs DEST');
  process.exit(2);
}
mkdirSync(dest, { recursive: true });
for (const file of ['package.json', 'package-lock.json']) {
  copyFileSync(path.join(here, file), path.join(dest, file));
}
execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--loglevel=error'], {
  cwd: dest,
  stdio: 'inherit',
});
