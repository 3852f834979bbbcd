// A js-libp2p peer driven by the C++ interop tests: commands arrive as JSON
// lines on stdin, results and events leave as JSON lines on stdout.
// It listens on 127.0.0.1 only and exits by itself after PEER_DEADLINE_MS.
import './polyfill.mjs'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/vl-test/echo/1.0.0'
const deadlineMs = Number(process.env.PEER_DEADLINE_MS ?? 60000)
setTimeout(() => {
  emit({ event: 'deadline' })
  process.exit(3)
}, deadlineMs)

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function pattern (size) {
  const out = new Uint8Array(size)
  for (let i = 0; i < size; i++) out[i] = (i * 31 + Math.floor(i / 251)) & 0xff
  return out
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify() }
})

await node.handle(ECHO, ({ stream }) => {
  stream.sink(stream.source).catch((err) => emit({ event: 'echo-handler-error', message: err.message }))
})

node.addEventListener('connection:open', (e) => {
  emit({ event: 'connection:open', peer: e.detail.remotePeer.toString(), direction: e.detail.direction })
})
node.addEventListener('connection:close', (e) => {
  emit({ event: 'connection:close', peer: e.detail.remotePeer.toString() })
})

async function echo (peer, size) {
  const connection = node.getConnections().find((c) => c.remotePeer.toString() === peer)
  if (connection == null) throw new Error(`not connected to ${peer}`)
  const stream = await connection.newStream(ECHO)
  const payload = pattern(size)
  const chunk = 100 * 1024
  const sending = stream.sink((async function * () {
    for (let i = 0; i < size; i += chunk) yield payload.subarray(i, Math.min(size, i + chunk))
  })())
  const received = []
  let total = 0
  for await (const part of stream.source) {
    const bytes = part.subarray()
    received.push(bytes)
    total += bytes.length
  }
  await sending
  const all = new Uint8Array(total)
  let at = 0
  for (const r of received) { all.set(r, at); at += r.length }
  const same = total === size && all.every((b, i) => b === payload[i])
  return { ok: same, size: total }
}

async function run (command) {
  switch (command.cmd) {
    case 'dial':
      try {
        const connection = await node.dial(multiaddr(command.addr), { signal: AbortSignal.timeout(10000) })
        emit({ event: 'dialed', peer: connection.remotePeer.toString() })
      } catch (err) {
        emit({ event: 'dial-error', message: err.message })
      }
      break
    case 'echo':
      try {
        emit({ event: 'echo-result', ...(await echo(command.peer, command.size)) })
      } catch (err) {
        emit({ event: 'echo-result', ok: false, message: err.message })
      }
      break
    case 'connections':
      emit({ event: 'connections', peers: node.getConnections().map((c) => c.remotePeer.toString()) })
      break
    case 'quit':
      await node.stop()
      process.exit(0)
  }
}

emit({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const lines = createInterface({ input: process.stdin })
lines.on('line', (line) => {
  if (line.trim() === '') return
  run(JSON.parse(line)).catch((err) => emit({ event: 'error', message: err.message }))
})
// The test process went away: nothing left to serve.
lines.on('close', async () => {
  await node.stop().catch(() => {})
  process.exit(0)
})
