import { beforeEach, describe, expect, it, vi } from "vitest";
import { linkSignInAgreed, type LinkUser } from "../../sync/sign-in-link-consent";

const ME = { userId: "me", email: "me@example.com" };
const SIGNED_OUT = { userId: null, email: null };
const STRANGER: LinkUser = { id: "stranger", email: "stranger@example.com" };
const translate = (key: string, params?: Record<string, string>) => (params?.email === undefined ? key : `${key}(${params.email})`);

function world(current: { userId: string | null; email: string | null }, answer: () => Promise<boolean>) {
  const questions: string[] = [];
  return {
    questions,
    currentAccount: () => current,
    confirm: (_title: string, message: string) => (questions.push(message), answer()),
    translate,
  };
}

beforeEach(() => void vi.spyOn(console, "warn").mockImplementation(() => undefined));

describe("a sign-in link's consent", () => {
  it.each([
    { case: "completes the sign-in started here", startedHere: true, user: STRANGER, current: SIGNED_OUT, asked: null },
    { case: "signs the same account in again", startedHere: true, user: { id: "me", email: null }, current: ME, asked: null },
    {
      case: "started here, into another account",
      startedHere: true,
      user: STRANGER,
      current: ME,
      asked: "account.linkSignIn.signedInAs(me@example.com) account.linkSignIn.asAccount(stranger@example.com)",
    },
    {
      case: "from outside",
      startedHere: false,
      user: STRANGER,
      current: SIGNED_OUT,
      asked: "account.linkSignIn.asAccount(stranger@example.com)",
    },
    {
      case: "from outside, of an account with no e-mail",
      startedHere: false,
      user: { id: "x", email: null },
      current: ME,
      asked: "account.linkSignIn.signedInAs(me@example.com) account.linkSignIn.anAccount",
    },
    { case: "from outside, its account unknown", startedHere: false, user: null, current: SIGNED_OUT, asked: "account.linkSignIn.anAccount" },
  ])("$case", async ({ startedHere, user, current, asked }) => {
    const w = world(current, async () => false);
    // Asked means No, the question's default; unasked means yes.
    expect(await linkSignInAgreed(w, user, startedHere)).toBe(asked === null);
    expect(w.questions).toEqual(asked === null ? [] : [`${asked}\n\naccount.linkSignIn.warning`]);
  });

  it.each([
    ["yes", () => Promise.resolve(true), true],
    ["a question that could not be asked", () => Promise.reject(new Error("no dialog")), false],
  ] as const)("answered with %s", async (_case, answer, agreed) => {
    expect(await linkSignInAgreed(world(SIGNED_OUT, answer), STRANGER, false)).toBe(agreed);
  });
});
