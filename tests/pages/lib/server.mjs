// The real vantro-server for browser tests: a fresh data folder, a free
// loopback port, no Roon and no LAN announcement.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `vantro-${tag}-`));
}

// A free port below the ephemeral range: the client sockets of the tests
// that run beside this one take ephemeral ports, and one of them taking the
// port between this pick and the server's start would keep it from listening.
export async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
  } catch {
    // No such file: the kernel's usual range.
  }
  const base = Math.max(1024, low - 12000);
  for (let i = 0; i < 200; i++) {
    const port = base + Math.floor(Math.random() * (low - base));
    if (await bindable(port)) return port;
  }
  throw new Error(`no free port below ${low}`);
}

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.unref();
    s.once("error", () => resolve(false));
    s.listen(port, "::", () => s.close(() => resolve(true)));
  });
}

// Whether something answers GET /health on the port.
export async function answers(port, timeoutMs = 1000) {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(timeoutMs) });
    return r.ok;
  } catch (_) {
    return false;
  }
}

// Polls check() until it gives a truthy value, or fails with what it waited for.
export async function waitFor(check, what, timeoutMs = 5000, everyMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    const t = setTimeout(() => child.kill("SIGKILL"), 3000);
    child.once("exit", () => {
      clearTimeout(t);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// Starts the binary and waits for /health.
//   config: an object written as config.json before the start (its port is
//           the server's port unless `port` says otherwise)
//   lockPort: pass -port (the port is then locked for the run); default true
//             when no config is given
//   args, env: extra arguments and environment variables
// The result has url, port, data, output(), log(), stop().
export async function startServer({ config, port, lockPort, args = [], env = {} } = {}) {
  const bin = process.env.VANTRO_BIN;
  if (!bin) throw new Error("VANTRO_BIN is not set");
  const data = tempDir("pages-data");
  port = port || (config && config.port) || (await freePort());
  if (config) {
    fs.writeFileSync(path.join(data, "config.json"), JSON.stringify({ ...config, port }, null, 2) + "\n", { mode: 0o600 });
  }
  if (lockPort === undefined) lockPort = !config;
  const argv = ["-no-roon", "-no-bonjour", "-data", data, ...(lockPort ? ["-port", String(port)] : []), ...args];
  const child = spawn(bin, argv, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));

  const stop = async () => {
    await stopChild(child);
    fs.rmSync(data, { recursive: true, force: true });
  };
  try {
    await waitFor(async () => {
      if (child.exitCode !== null) throw new Error(`server exited early:\n${output}`);
      return answers(port, 500);
    }, `/health on port ${port}`, 15000, 100);
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    data,
    output: () => output,
    log: () => {
      try {
        return fs.readFileSync(path.join(data, "vantro-server.log"), "utf8");
      } catch (_) {
        return "";
      }
    },
    readConfig: () => JSON.parse(fs.readFileSync(path.join(data, "config.json"), "utf8")),
    stop,
  };
}
