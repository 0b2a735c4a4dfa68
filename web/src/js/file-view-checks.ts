// What the Files view lends a file viewer (viewers.ts), checked: one confirmation at a time
// with a label of 1 to 80 characters, at most two chunk reads at once.

// `confirm` as a file viewer is lent it: a label of 1 to 80 characters, one question at a time.
export function checkedConfirm(confirm: (label: string) => Promise<void>): (label: unknown) => Promise<void> {
  let asking = false;
  return async (label: unknown) => {
    if (typeof label !== "string" || label.length < 1 || [...label].length > 80 || asking) throw new Error("Invalid file view confirmation");
    asking = true;
    try {
      await confirm(label);
    } finally {
      asking = false;
    }
  };
}

// `read` as a file viewer is lent it: at most two chunks on their way at once.
export function checkedRead(read: (offset: number) => Promise<Uint8Array>): (offset: number) => Promise<Uint8Array> {
  let reading = 0;
  return async (offset: number) => {
    if (reading >= 2) throw new Error("Only two file chunks may be read at once");
    reading++;
    try {
      return await read(offset);
    } finally {
      reading--;
    }
  };
}
