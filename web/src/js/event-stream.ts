// Reads a server-sent event stream piece by piece: gives each event's data (the "data:"
// lines joined) and notes comments (": ready"). Lines end with LF, CR LF or CR. The search
// for a line's end goes on where the last chunk's left off, and what was read is cut off once
// a chunk, so a stream costs its length however it is cut into pieces.
export class EventStreamReader {
  private buffer = "";
  private scanned = 0;
  private data: string[] = [];

  constructor(
    private readonly onData: (data: string) => void,
    private readonly onComment: (text: string) => void = () => undefined
  ) {}

  push(chunk: string): void {
    this.buffer += chunk;
    const breaks = /\r\n|\n|\r/g;
    breaks.lastIndex = this.scanned;
    let start = 0;
    for (;;) {
      const match = breaks.exec(this.buffer);
      if (!match) {
        this.scanned = this.buffer.length;
        break;
      }
      // A lone CR at the very end may be the first half of CR LF: wait for more.
      if (match[0] === "\r" && match.index === this.buffer.length - 1) {
        this.scanned = match.index;
        break;
      }
      const line = this.buffer.slice(start, match.index);
      start = match.index + match[0].length;
      this.line(line);
    }
    this.buffer = this.buffer.slice(start);
    this.scanned -= start;
  }

  private line(line: string): void {
    if (line === "") {
      if (this.data.length > 0) {
        const data = this.data.join("\n");
        this.data = [];
        this.onData(data);
      }
      return;
    }
    if (line.startsWith(":")) {
      this.onComment(line.slice(1).trim());
      return;
    }
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "data") this.data.push(value);
  }
}
