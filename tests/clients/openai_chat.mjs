// A non-streaming chat completion with tools, sent through the gateway by the
// official OpenAI client. Usage: node openai_chat.mjs <gateway base URL> <api key>
// Prints the parsed completion as JSON; exits non-zero on any mismatch.
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const [baseURL, apiKey] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 20_000 });

const { data: completion, response } = await client.chat.completions
  .create({
    model: 'gpt-4o-mini',
    messages: [
      { role: 'system', content: 'You call tools.' },
      { role: 'user', content: 'What is the weather in Paris?' },
    ],
    tools: [
      {
        type: 'function',
        function: {
          name: 'get_weather',
          description: 'Current weather for a city',
          parameters: {
            type: 'object',
            properties: { city: { type: 'string' } },
            required: ['city'],
          },
        },
      },
    ],
    tool_choice: 'auto',
    temperature: 0,
  })
  .withResponse();

assert.equal(response.status, 200);
assert.equal(response.headers.get('x-quorvel-request-id'), 'req-node-1');
assert.equal(completion.object, 'chat.completion');
const call = completion.choices[0].message.tool_calls[0];
assert.equal(call.type, 'function');
assert.equal(call.function.name, 'get_weather');
assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Paris' });
assert.equal(completion.choices[0].finish_reason, 'tool_calls');
assert.equal(completion.usage.total_tokens, 27);
console.log(JSON.stringify(completion));
