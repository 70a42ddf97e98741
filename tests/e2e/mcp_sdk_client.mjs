// Speaks to the station's MCP endpoint with the official MCP TypeScript SDK client and prints
// what it saw as one JSON object. MCP_URL, MCP_TOKEN and MCP_BAD_TOKEN come from the test.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = new URL(process.env.MCP_URL);

function transport(token) {
  return new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
}

const seen = {};
const client = new Client({ name: 'orvane-e2e', version: '1.0.0' });
await client.connect(transport(process.env.MCP_TOKEN));
seen.server = client.getServerVersion();
seen.capabilities = client.getServerCapabilities();
seen.tools = (await client.listTools()).tools;
seen.echo = await client.callTool({ name: 'echo', arguments: { text: 'hello from the SDK' } });
seen.broken = await client.callTool({ name: 'broken', arguments: {} });
await client.close();

const stranger = new Client({ name: 'orvane-e2e', version: '1.0.0' });
try {
  await stranger.connect(transport(process.env.MCP_BAD_TOKEN));
  seen.stranger = 'connected';
} catch (e) {
  seen.stranger = { code: e.code ?? null, message: String(e.message) };
}

process.stdout.write(JSON.stringify(seen) + '\n');
