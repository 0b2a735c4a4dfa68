// Reads a server-sent event stream piece by piece: gives each event's data (the "data:"
// lines joined) and notes comments (": ready"). Lines end with LF, CR LF or CR. Only the new
// piece is searched for a line's end: the text of a line not yet ended is kept as the pieces
// it came in and joined once, when its end arrives, so a stream costs its length however it is
// cut (one event of megabytes in network-sized pieces included). A CR that ends a piece ends
// its line there; an LF that starts the next piece is the rest of that CR LF.
export class EventStreamReader {
  // The line read so far, in the pieces it came in.
  private pending: string[] = [];
  // The last piece ended with a CR: an LF at the start of the next one belongs to it.
  private afterCr = false;
  private data: string[] = [];

  constructor(
    private readonly onData: (data: string) => void,
    private readonly onComment: (text: string) => void = () => undefined
  ) {}

  push(chunk: string): void {
    let start = 0;
    if (this.afterCr) {
      if (chunk === "") return;
      this.afterCr = false;
      if (chunk.charCodeAt(0) === 10) start = 1;
    }
    const breaks = /\r\n|\n|\r/g;
    breaks.lastIndex = start;
    for (;;) {
      const match = breaks.exec(chunk);
      if (!match) break;
      const tail = chunk.slice(start, match.index);
      let line = tail;
      if (this.pending.length > 0) {
        this.pending.push(tail);
        line = this.pending.join("");
        this.pending = [];
      }
      start = match.index + match[0].length;
      if (match[0] === "\r" && start === chunk.length) this.afterCr = true;
      this.line(line);
    }
    if (start < chunk.length) this.pending.push(chunk.slice(start));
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
