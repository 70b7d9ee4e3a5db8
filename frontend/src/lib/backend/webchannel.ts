// A small client for the native web channel: the window injects `qt.webChannelTransport`, and
// the native side publishes one object, "bridge", with a method `invoke(id, name, argsJson)` and
// the signals `reply(id, ok, payloadJson)`, `event(name, payloadJson)` and, for answers too large
// to travel inside a channel message, `reply_at(id, ok, address)`.

const enum MessageType {
  Signal = 1,
  PropertyUpdate = 2,
  Init = 3,
  Idle = 4,
  InvokeMethod = 6,
  ConnectToSignal = 7,
  Response = 10,
}

export interface Transport {
  send(data: string): void;
  onmessage: ((message: { data: unknown }) => void) | null;
}

interface ObjectInfo {
  methods: [string, number][];
  signals: [string, number][];
}

export interface ChannelObject {
  call(method: string, args: unknown[]): void;
  hasSignal(signal: string): boolean;
  connect(signal: string, handler: (...args: unknown[]) => void): void;
}

export class WebChannel {
  private nextId = 0;
  private pending = new Map<number, (data: unknown) => void>();
  private handlers = new Map<string, ((...args: unknown[]) => void)[]>();

  private constructor(private transport: Transport) {
    transport.onmessage = (message) => this.receive(message.data);
  }

  /** Connects and resolves with the published objects once the native side has described them. */
  static open(transport: Transport): Promise<Map<string, ChannelObject>> {
    const channel = new WebChannel(transport);
    return new Promise((resolve) => {
      channel.exec({ type: MessageType.Init }, (data) => {
        const objects = new Map<string, ChannelObject>();
        for (const [name, info] of Object.entries(data as Record<string, ObjectInfo>)) {
          objects.set(name, channel.wrap(name, info));
        }
        channel.exec({ type: MessageType.Idle });
        resolve(objects);
      });
    });
  }

  private wrap(name: string, info: ObjectInfo): ChannelObject {
    const methodIndex = new Map<string, number>();
    for (const [method, index] of info.methods) {
      if (!methodIndex.has(method)) methodIndex.set(method, index);
    }
    const signalIndex = new Map<string, number>();
    for (const [signal, index] of info.signals) {
      if (!signalIndex.has(signal)) signalIndex.set(signal, index);
    }
    return {
      call: (method, args) => {
        const index = methodIndex.get(method);
        if (index === undefined) throw new Error(`the bridge has no method ${method}`);
        // The native side answers every method call by id, even a call whose result is unused.
        this.exec({ type: MessageType.InvokeMethod, object: name, method: index, args }, () => {});
      },
      hasSignal: (signal) => signalIndex.has(signal),
      connect: (signal, handler) => {
        const index = signalIndex.get(signal);
        if (index === undefined) throw new Error(`the bridge has no signal ${signal}`);
        const key = `${name}:${index}`;
        const list = this.handlers.get(key);
        if (list) {
          list.push(handler);
        } else {
          this.handlers.set(key, [handler]);
          this.exec({ type: MessageType.ConnectToSignal, object: name, signal: index });
        }
      },
    };
  }

  private exec(message: Record<string, unknown>, callback?: (data: unknown) => void) {
    if (callback) {
      const id = this.nextId++;
      this.pending.set(id, callback);
      message.id = id;
    }
    this.transport.send(JSON.stringify(message));
  }

  private receive(raw: unknown) {
    const message = (typeof raw === "string" ? JSON.parse(raw) : raw) as Record<string, unknown>;
    switch (message.type) {
      case MessageType.Response: {
        const id = message.id as number;
        const callback = this.pending.get(id);
        if (callback) {
          this.pending.delete(id);
          callback(message.data);
        }
        break;
      }
      case MessageType.Signal: {
        const list = this.handlers.get(`${message.object}:${message.signal}`) ?? [];
        for (const handler of list) handler(...((message.args as unknown[]) ?? []));
        break;
      }
      case MessageType.PropertyUpdate:
        // The native side holds further updates until the page says it is idle again.
        this.exec({ type: MessageType.Idle });
        break;
    }
  }
}
