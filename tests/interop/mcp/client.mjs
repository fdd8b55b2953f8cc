// Drives one of vxm's MCP servers with the MCP SDK's own client: connect, list the tools, call
// one tool and one that is not there. Prints one JSON object with what came back.
// usage: node client.mjs VXM SERVER TOOL
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [vxm, server, tool] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: vxm, args: [server], env: process.env, stderr: "inherit" });
const client = new Client({ name: "vexmoor-interop", version: "1" });
const out = {};
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  const listed = await client.listTools();
  out.tools = listed.tools.map((t) => t.name);
  out.call = await client.callTool({ name: tool, arguments: {} });
  try {
    out.unknown = await client.callTool({ name: "no_such_tool", arguments: {} });
  } catch (e) {
    out.unknown = { code: e.code, message: e.message };
  }
} catch (e) {
  out.failed = String(e && e.stack ? e.stack : e);
}
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
