// A tiny static server for the built interface, answering like the host: a
// path it does not know gets the start page, HTML pages carry the window's
// policy header (the configured policy plus the script bundle's hash), and
// every other file goes without it.
import { createHash } from "node:crypto";
import { readFile, readdir } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

const CONFIGURED_POLICY =
  "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

export async function scriptHash(root) {
  const assets = await readdir(join(root, "assets"));
  const bundle = assets.find((name) => name.endsWith(".js"));
  const digest = createHash("sha256").update(await readFile(join(root, "assets", bundle))).digest("base64");
  return `'sha256-${digest}'`;
}

/** Serves `root` on 127.0.0.1 at a free port; resolves to { origin, close }. */
export async function serve(root, startPage = "index.html") {
  const hash = await scriptHash(root);
  const policy = `${CONFIGURED_POLICY}; script-src 'self' ${hash}`;
  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    let path = decodeURIComponent(url.pathname);
    if (path.endsWith("/")) path += "index.html";
    const file = normalize(join(root, path));
    if (!file.startsWith(normalize(root) + sep)) {
      response.writeHead(403).end();
      return;
    }
    let served = file;
    let body = await readFile(served).catch(() => null);
    if (body === null) {
      served = join(root, startPage);
      body = await readFile(served).catch(() => null);
    }
    if (body === null) {
      response.writeHead(404).end();
      return;
    }
    const headers = { "content-type": TYPES[extname(served)] ?? "application/octet-stream", "cache-control": "no-store" };
    if (extname(served) === ".html") headers["content-security-policy"] = policy;
    response.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
