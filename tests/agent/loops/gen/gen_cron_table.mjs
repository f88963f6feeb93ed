// Writes the cron agreement table that the collector schedule's C++ test reads: for each valid
// expression, the UTC minutes of a window that an independent cron library (croner, with both
// day fields required to match) says fire; for each invalid one, only that it is invalid.
//
// Usage: node agent/loops/gen/gen_cron_table.mjs <out.json>   (from tests/)
import { Cron } from 'croner';
import { writeFileSync } from 'node:fs';

// 2024-01-01T00:00:00Z: a leap year, and two years reach Friday the 13ths of both.
const FROM = Date.UTC(2024, 0, 1) / 1000;
const MAX_MINUTES = 2 * 366 * 24 * 60;
const MAX_FIRED = 400;

const valid = [
  '* * * * *',
  '*/15 * * * *',
  '*/45 * * * *',
  '*/7 */5 * * *',
  '0 12 * * 1-5',
  '0 0 13 * 5',
  '0 0 */10 * *',
  '00 05 * * *',
  '0\t0  1   * *',
  '5,10-12,*/20 3-4 * * *',
  '59 23 31 12 *',
  '0 0 29 2 *',
  '30 6 1-7 * 1',
  '0 */6 * 1,7 0,6',
  '15 10 * * */2',
  '0 0 31 * *',
  '0 0 1 */3 *',
  '0 0 * * 0',
  '0 0 */2 * */3',
  '0-59 0-23 1-31 1-12 0-6',
  '*/59 */23 */30 */11 */6',
];

const invalid = [
  '', '   ', '* * * *', '* * * * * *', '0 0 * * 7', '0 0 * * SUN', '0 0 1 JAN *',
  '0-5/2 * * * *', '5/2 * * * *', '1,,2 * * * *', ',1 * * * *', '1, * * * *', '60 * * * *',
  '* 24 * * *', '0 0 0 * *', '0 0 32 * *', '0 0 * 0 *', '0 0 * 13 *', '*/0 * * * *', '*/ * * * *',
  '5-1 * * * *', '-1 * * * *', '+1 * * * *', '1- * * * *', '1-2-3 * * * *', '2147483648 * * * *',
  '99999999999999999999 * * * *', '*/2147483648 * * * *', '0 0 ? * *', '0 0 L * *', '0 0 1W * *',
  '0 0 * * 5#3', '** * * * *', '1.5 * * * *', '0x1 * * * *',
];

function firedMinutes(expression) {
  // croner splits at single blanks; the white space rule is ours to test, the minutes are its.
  // Every minute is asked with match(): croner's nextRun() steps over the 1st of a month that
  // follows a day the month does not have ("*/10" after February 21st goes to March 11th).
  const job = new Cron(expression.trim().split(/\s+/).join(' '),
                       { utcOffset: 0, domAndDow: true, paused: true });
  const fired = [];
  let minutes = MAX_MINUTES;
  for (let m = 0; m < MAX_MINUTES; m++) {
    if (!job.match(new Date((FROM + m * 60) * 1000))) continue;
    fired.push(m);
    if (fired.length === MAX_FIRED) {
      // The window ends with the last firing it lists, so every minute inside it is decided.
      minutes = m + 1;
      break;
    }
  }
  return { minutes, fired };
}

const table = {
  from: FROM,
  valid: valid.map((expression) => ({ expression, ...firedMinutes(expression) })),
  invalid,
};
writeFileSync(process.argv[2], JSON.stringify(table, null, 1) + '\n');
