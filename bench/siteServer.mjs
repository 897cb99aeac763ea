// A built interface served on loopback for Chromium: every page path loads the start page,
// as in the shell.
import fs from 'node:fs'
import http from 'node:http'
import path from 'node:path'

export async function serveSite(site) {
  const server = http.createServer((req, res) => {
    const p = new URL(req.url ?? '/', 'http://x').pathname
    let file = path.join(site, path.normalize(p))
    if (!file.startsWith(site) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(site, 'index.html')
    const type = file.endsWith('.js') ? 'text/javascript' : file.endsWith('.css') ? 'text/css' : file.endsWith('.html') ? 'text/html' : ''
    if (type) res.setHeader('Content-Type', type)
    fs.createReadStream(file).pipe(res)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() }
}
