// Debian's chromium with exactly the flags the tests use and a fresh profile, started by hand
// (Playwright would add flags of its own). Resolves with { ws, stop }: the DevTools address to
// connect to, and a function that ends the browser and waits for it.
import { spawn } from 'node:child_process';

const within = (promise, ms) => Promise.race([promise.then(() => true), new Promise((r) => setTimeout(r, ms, false))]);

function signalGroup(pid, sig) {
  try {
    process.kill(-pid, sig);
    return true;
  } catch (e) {
    if (e.code === 'ESRCH') return false;
    throw e;
  }
}

// Whether the process group has no process left, polled until ms have passed.
async function groupGone(pid, ms) {
  const deadline = Date.now() + ms;
  while (signalGroup(pid, 0)) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

export function startChromium(profileDir) {
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profileDir}`];
  // Chromium will not start as root with its sandbox; nobody else needs it turned off.
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  flags.push('--remote-debugging-port=0', 'about:blank');
  return new Promise((resolveStart, reject) => {
    // A process group of its own: its helpers (renderers, the network and storage services) may
    // outlive the browser's main process for a moment, still writing to the profile.
    const child = spawn(process.env.CHROMIUM || 'chromium', flags, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
    let err = '';
    const timer = setTimeout(() => reject(new Error(`chromium not ready in 20 s: ${err}`)), 20000);
    const stop = async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        if (!(await within(ended, 10000))) {
          child.kill('SIGKILL');
          await ended;
        }
      }
      // Then every helper, so that the profile can be removed: bounded, then killed.
      if (!(await groupGone(child.pid, 5000))) {
        signalGroup(child.pid, 'SIGKILL');
        if (!(await groupGone(child.pid, 5000))) throw new Error(`chromium's helpers (group ${child.pid}) outlive SIGKILL`);
      }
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
