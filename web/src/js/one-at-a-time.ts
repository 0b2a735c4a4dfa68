// A read of the host that runs one at a time. An ask while one runs is answered by one more run
// after it, since the running one may have started before the change that asked; several asks
// meanwhile make that one run. Every ask's promise settles when the runs it waits for are done.
export function oneAtATime(run: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await run();
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}
