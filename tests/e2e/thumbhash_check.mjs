// Reads "W H" and then W*H*4 RGBA bytes (base64 on the second line) from standard input and
// prints the ThumbHash of the reference implementation in standard base64.
import { rgbaToThumbHash } from "thumbhash";
import { readFileSync } from "node:fs";

const [size, pixels] = readFileSync(0, "utf8").trim().split("\n");
const [w, h] = size.split(" ").map(Number);
const rgba = new Uint8Array(Buffer.from(pixels, "base64"));
process.stdout.write(Buffer.from(rgbaToThumbHash(w, h, rgba)).toString("base64"));
