// Debian's chromium with exactly the flags the tests use and a fresh profile, started by hand
// (Playwright would add flags of its own). Resolves with { ws, stop }: the DevTools address to
// connect to, and a function that ends the browser and waits for it.
import { spawn } from 'node:child_process';

export function startChromium(profileDir) {
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profileDir}`];
  // Chromium will not start as root with its sandbox; nobody else needs it turned off.
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  flags.push('--remote-debugging-port=0', 'about:blank');
  return new Promise((resolveStart, reject) => {
    const child = spawn(process.env.CHROMIUM || 'chromium', flags, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    const timer = setTimeout(() => reject(new Error(`chromium not ready in 20 s: ${err}`)), 20000);
    const stop = async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await ended;
    };
    child.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/DevTools listening on (ws:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolveStart({ ws: m[1], stop });
      }
    });
    child.on('exit', (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`chromium ended (${code ?? sig}): ${err}`));
    });
  });
}
