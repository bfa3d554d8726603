// What the browser tests share: the programs from BUILD (default: build) started and stopped, Debian's
// chromium started by hand and driven over its DevTools port, waiting for a state, screenshots.
//
// The image server takes the fixed port and FIFO path, so run the tests in a private namespace
// (scripts/in-private-ns.sh).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const build = resolve(process.env.BUILD || '../../../build');
export const scratch = mkdtempSync(join(tmpdir(), 'teskimgnet-browser-'));
const children = [];

// Starts a program and resolves with it once its stdout holds a line matching `ready`.
export function start(program, args, ready) {
  return new Promise((resolveStart, reject) => {
    const child = spawn(join(build, program), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${program} not ready in 10 s: ${out} ${err}`)), 10000);
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(ready);
      if (m) {
        clearTimeout(timer);
        resolveStart({ child, match: m });
      }
    });
    child.on('exit', (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`${program} ended (${code ?? sig}): ${out} ${err}`));
    });
  });
}

export async function waitFor(what, check, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Chromium from PATH (Debian's package installs /usr/bin/chromium), or the one CHROMIUM names.
function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
}

// Starts chromium with exactly these flags, a fresh profile, and a DevTools port of its own choosing;
// resolves with the DevTools address it prints. Launched by hand rather than by Playwright, which
// would add flags of its own (--no-sandbox among them, for every user).
export function startChromium() {
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${join(scratch, 'profile')}`];
  // Chromium will not start as root with its sandbox; nobody else needs it turned off.
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  flags.push('--remote-debugging-port=0', 'about:blank');
  return new Promise((resolveStart, reject) => {
    const child = spawn(chromiumPath(), flags, { stdio: ['ignore', 'ignore', 'pipe'] });
    children.push(child);
    let err = '';
    const timer = setTimeout(() => reject(new Error(`chromium not ready in 20 s: ${err}`)), 20000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/DevTools listening on (ws:\/\/\S+)/);
      if (m) {
        clearTimeout(timer);
        resolveStart(m[1]);
      }
    });
    child.on('exit', (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`chromium ended (${code ?? sig}): ${err}`));
    });
  });
}

const SERVER_FIFO = '/var/lock/teskimgnetctl';

// The server prints nothing while it serves: ready once its FIFO exists. pause: its argument, the
// milliseconds between replies.
export async function startServer(pause = '40') {
  const srv = spawn(join(build, 'teskimgnetsrv'), [pause], { stdio: 'ignore' });
  children.push(srv);
  await waitFor('the image server', () => existsSync(SERVER_FIFO));
  return srv;
}

export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await gone;
  }
}

// Every program started, in reverse: chromium, the bridge and the publisher leave before the server.
export async function stopAll() {
  for (const c of children.reverse()) await stop(c);
  rmSync(scratch, { recursive: true, force: true });
}

export function assertBuilt() {
  for (const p of ['teskimgnetsrv', 'teskimgnet-publish', 'teskimgnet-web'])
    if (!existsSync(join(build, p))) throw new Error(`${p} is not built in ${build}`);
}
