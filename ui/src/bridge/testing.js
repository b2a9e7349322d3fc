// A fake back end for unit tests of page logic:
//
//   const fake = createTestTransport({ get_tags: () => [], get_storage_path: () => '/data' });
//   setTransport(fake);
//   … fake.emit('files:changed', null); fake.calls → [{ cmd, args }, …]
//
// A handler may return a value or a promise, or throw a text to fail the call. An unknown command
// fails with "Command {name} not found", as the real shell answers.
export function createTestTransport(commands = {}) {
  let deliver = () => {};
  const calls = [];
  return {
    calls,
    commands,
    start(d) {
      deliver = d;
    },
    async call(cmd, args) {
      calls.push({ cmd, args });
      const handler = commands[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      // Results travel as JSON, as they do over the real transports.
      const value = await handler(args);
      return value === undefined ? null : JSON.parse(JSON.stringify(value));
    },
    emit(event, payload = null) {
      deliver(event, payload === undefined ? null : JSON.parse(JSON.stringify(payload)));
    },
  };
}
