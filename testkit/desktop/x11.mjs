// A very small X11 protocol client for the two things the command-line tools
// cannot do: ask who owns a selection (is the compositing manager running?)
// and send a client message to the root window (the window manager's "close
// this window" request, as a task bar or the window menu sends it).
//
// It speaks the core protocol over the display's local socket, one request at
// a time, and understands only the replies it asks for.

import { connect as connectSocket } from 'node:net';

const pad4 = (n) => (n + 3) & ~3;

const OPCODE_INTERN_ATOM = 16;
const OPCODE_GET_SELECTION_OWNER = 23;
const OPCODE_SEND_EVENT = 25;
const OPCODE_GET_INPUT_FOCUS = 43;
const EVENT_CLIENT_MESSAGE = 33;
const SUBSTRUCTURE_NOTIFY_MASK = 1 << 19;
const SUBSTRUCTURE_REDIRECT_MASK = 1 << 20;

export class X11Connection {
  /** Connects to `display` (":N") and completes the connection set-up. */
  static async open(display) {
    const number = /^:(\d+)(\.\d+)?$/.exec(display)?.[1];
    if (number === undefined) throw new Error(`unsupported display name ${display}`);
    const socket = connectSocket(`/tmp/.X11-unix/X${number}`);
    await new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('error', reject);
    });
    const connection = new X11Connection(socket);
    await connection.#setUp();
    return connection;
  }

  #socket;
  #buffer = Buffer.alloc(0);
  #waiting = null; // {size, resolve, reject}
  #failure = null;
  #sequence = 0;

  constructor(socket) {
    this.#socket = socket;
    socket.on('data', (chunk) => {
      this.#buffer = Buffer.concat([this.#buffer, chunk]);
      this.#deliver();
    });
    const fail = (error) => {
      this.#failure = error ?? new Error('X server closed the connection');
      if (this.#waiting) this.#waiting.reject(this.#failure);
      this.#waiting = null;
    };
    socket.on('error', fail);
    socket.on('close', () => fail());
  }

  /** The root window of the first screen. */
  root = 0;

  async #setUp() {
    const request = Buffer.alloc(12);
    request.write('l', 0, 'latin1'); // little-endian byte order
    request.writeUInt16LE(11, 2); // protocol 11.0, no authorisation
    this.#socket.write(request);
    const head = await this.#read(8);
    const extra = await this.#read(head.readUInt16LE(6) * 4);
    if (head[0] !== 1) {
      throw new Error(`X server refused the connection: ${extra.toString('latin1', 0, head[1])}`);
    }
    const vendorLength = extra.readUInt16LE(16);
    const formatCount = extra[21];
    this.root = extra.readUInt32LE(32 + pad4(vendorLength) + 8 * formatCount);
  }

  #deliver() {
    if (this.#waiting && this.#buffer.length >= this.#waiting.size) {
      const { size, resolve } = this.#waiting;
      this.#waiting = null;
      const bytes = this.#buffer.subarray(0, size);
      this.#buffer = this.#buffer.subarray(size);
      resolve(bytes);
    }
  }

  #read(size) {
    if (this.#failure) return Promise.reject(this.#failure);
    return new Promise((resolve, reject) => {
      this.#waiting = { size, resolve, reject };
      this.#deliver();
    });
  }

  /** Sends one request and, if it has a reply, returns the reply's 32 bytes. */
  async #request(bytes, { hasReply }) {
    this.#socket.write(bytes);
    const sequence = ++this.#sequence & 0xffff;
    if (!hasReply) return null;
    for (;;) {
      const packet = await this.#read(32);
      if (packet[0] === 1) {
        const extra = packet.readUInt32LE(4) * 4;
        if (extra) await this.#read(extra);
        if (packet.readUInt16LE(2) === sequence) return packet;
      } else if (packet[0] === 0) {
        throw new Error(
          `X error ${packet[1]} for request ${packet[10]} (sequence ${packet.readUInt16LE(2)})`,
        );
      }
      // Anything else is an event; we select none, but skip them.
    }
  }

  /** The atom named `name`; 0 when `onlyIfExists` and nobody has created it yet. */
  async atom(name, { onlyIfExists = false } = {}) {
    const nameBytes = Buffer.from(name, 'latin1');
    const request = Buffer.alloc(8 + pad4(nameBytes.length));
    request[0] = OPCODE_INTERN_ATOM;
    request[1] = onlyIfExists ? 1 : 0;
    request.writeUInt16LE(request.length / 4, 2);
    request.writeUInt16LE(nameBytes.length, 4);
    nameBytes.copy(request, 8);
    const reply = await this.#request(request, { hasReply: true });
    return reply.readUInt32LE(8);
  }

  /** The window that owns the selection `name`, or 0 when it has no owner. */
  async selectionOwner(name) {
    const atom = await this.atom(name, { onlyIfExists: true });
    if (atom === 0) return 0;
    const request = Buffer.alloc(8);
    request[0] = OPCODE_GET_SELECTION_OWNER;
    request.writeUInt16LE(2, 2);
    request.writeUInt32LE(atom, 4);
    const reply = await this.#request(request, { hasReply: true });
    return reply.readUInt32LE(8);
  }

  /**
   * Sends a 32-bit-format client message about `window` to the root window,
   * the way pagers and task bars talk to the window manager, and waits until
   * the server has handled it.
   */
  async sendToWindowManager(window, typeName, data = []) {
    const type = await this.atom(typeName);
    const request = Buffer.alloc(44);
    request[0] = OPCODE_SEND_EVENT;
    request.writeUInt16LE(11, 2);
    request.writeUInt32LE(this.root, 4);
    request.writeUInt32LE(SUBSTRUCTURE_NOTIFY_MASK | SUBSTRUCTURE_REDIRECT_MASK, 8);
    const event = request.subarray(12);
    event[0] = EVENT_CLIENT_MESSAGE;
    event[1] = 32;
    event.writeUInt32LE(window, 4);
    event.writeUInt32LE(type, 8);
    data.slice(0, 5).forEach((value, i) => event.writeUInt32LE(value >>> 0, 12 + 4 * i));
    await this.#request(request, { hasReply: false });
    await this.sync();
  }

  /** A round trip: returns once the server has processed every earlier request. */
  async sync() {
    const request = Buffer.alloc(4);
    request[0] = OPCODE_GET_INPUT_FOCUS;
    request.writeUInt16LE(1, 2);
    await this.#request(request, { hasReply: true });
  }

  close() {
    this.#socket.destroy();
  }
}

/** Opens a connection to `display`, runs `use(connection)`, closes it. */
export async function withX11(display, use) {
  const connection = await X11Connection.open(display);
  try {
    return await use(connection);
  } finally {
    connection.close();
  }
}

/**
 * Asks the window manager to close `window`: the system's close command. The
 * window manager passes it on to the program as WM_DELETE_WINDOW.
 */
export function requestWindowClose(display, window) {
  const CURRENT_TIME = 0;
  const SOURCE_PAGER = 2;
  return withX11(display, (x) =>
    x.sendToWindowManager(window, '_NET_CLOSE_WINDOW', [CURRENT_TIME, SOURCE_PAGER]),
  );
}
