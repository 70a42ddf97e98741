// Calls a reading tool again and again with the official MCP TypeScript SDK client, on CLIENTS
// clients at once (each its own keep-alive connections), until the file STOP_FILE exists; then
// prints one JSON object: {calls, answered, retried, failed, errors}. MCP_URL, MCP_TOKEN, TOOL and
// ARGS (JSON) come from the test.
//
// A request on a kept-alive connection that the server closed before reading it never reached
// the server: it is sent again, as HTTP clients do, and counted in `retried`. Any other failure
// counts in `failed`, with its message in `errors`.
import { existsSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = new URL(process.env.MCP_URL);
const tool = process.env.TOOL;
const args = JSON.parse(process.env.ARGS ?? '{}');
const clients = Number(process.env.CLIENTS ?? 4);
const stop = process.env.STOP_FILE;
const seen = { calls: 0, answered: 0, retried: 0, failed: 0, errors: [] };

// The connection went away under a request that was not answered: closed, reset or refused.
function closedUnder(e) {
  const text = `${e?.message ?? ''} ${e?.cause?.message ?? ''} ${e?.cause?.code ?? ''}`;
  return /fetch failed|other side closed|ECONNRESET|EPIPE|socket hang up|ECONNREFUSED/.test(text);
}

async function one() {
  const client = new Client({ name: 'orvane-e2e-load', version: '1.0.0' });
  const connect = async () => {
    await client.connect(new StreamableHTTPClientTransport(url, {
      requestInit: { headers: { Authorization: `Bearer ${process.env.MCP_TOKEN}` } },
    }));
  };
  await connect();
  while (!existsSync(stop)) {
    seen.calls++;
    for (let attempt = 0; ; attempt++) {
      try {
        const result = await client.callTool({ name: tool, arguments: args });
        if (result.isError) {
          seen.failed++;
          seen.errors.push(JSON.stringify(result.content).slice(0, 300));
        } else {
          seen.answered++;
        }
        break;
      } catch (e) {
        if (attempt < 5 && closedUnder(e)) {
          seen.retried++;
          continue;
        }
        seen.failed++;
        seen.errors.push(String(e?.message ?? e).slice(0, 300));
        break;
      }
    }
  }
  await client.close();
}

await Promise.all(Array.from({ length: clients }, one));
process.stdout.write(JSON.stringify(seen) + '\n');
