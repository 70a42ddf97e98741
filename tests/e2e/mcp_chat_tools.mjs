// Lists the station's tools and calls each of CALLS ([[name, arguments], ...]) with the official
// MCP TypeScript SDK client; prints one JSON object: the tool list as the client read it, written
// back as JSON text, and the result of each call. MCP_URL and MCP_TOKEN come from the test.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const client = new Client({ name: 'orvane-e2e', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(process.env.MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.MCP_TOKEN}` } },
}));
const seen = { tools: JSON.stringify((await client.listTools()).tools), calls: [] };
for (const [name, args] of JSON.parse(process.env.CALLS)) {
  seen.calls.push(await client.callTool({ name, arguments: args }));
}
await client.close();
process.stdout.write(JSON.stringify(seen) + '\n');
