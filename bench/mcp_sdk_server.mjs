// The anchor of the MCP benchmark: the MCP TypeScript SDK's own server, stateless, with one
// trivial tool, built as the SDK's stateless example builds it (a fresh server and transport per
// request on its Express app). Prints "port N" once it listens.
// Usage: SDK_MODULES=<node_modules with the SDK> node bench/mcp_sdk_server.mjs
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.SDK_MODULES, 'anchor.js'));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { createMcpExpressApp } = require('@modelcontextprotocol/sdk/server/express.js');
const z = require('zod/v4');

const getServer = () => {
  const server = new McpServer({ name: 'anchor', version: '1.0.0' });
  server.registerTool('echo', {
    description: 'Answers the given text back.',
    inputSchema: { text: z.string() },
  }, async ({ text }) => ({ content: [{ type: 'text', text }] }));
  return server;
};

const app = createMcpExpressApp();
app.post('/mcp', async (req, res) => {
  const server = getServer();
  try {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
    res.on('close', () => {
      transport.close();
      server.close();
    });
  } catch (error) {
    if (!res.headersSent) {
      res.status(500).json({ jsonrpc: '2.0', error: { code: -32603, message: 'Internal server error' }, id: null });
    }
  }
});

const listener = app.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${listener.address().port}\n`);
});
