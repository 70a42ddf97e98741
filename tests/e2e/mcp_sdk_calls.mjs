// Calls the station's tools in order with the official MCP TypeScript SDK client and prints the
// results as one JSON array. MCP_URL and MCP_TOKEN name the endpoint and the calling session;
// MCP_CALLS is a JSON array of {name, arguments}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const transport = new StreamableHTTPClientTransport(new URL(process.env.MCP_URL), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.MCP_TOKEN}` } },
});
const client = new Client({ name: 'orvane-e2e', version: '1.0.0' });
await client.connect(transport);
const results = [];
for (const call of JSON.parse(process.env.MCP_CALLS)) {
  results.push(await client.callTool(call));
}
await client.close();
process.stdout.write(JSON.stringify(results) + '\n');
