// The completion stand-in takes exactly the sessions the backend stand-in
// issued and still honours, as the hosted service does with the backend's.
import { randomUUID } from "node:crypto";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { createCompletionStandin, type CompletionStandin } from "../../../standins/completion/server.mjs";
import { controlClient } from "../../../standins/backend/src/control-client.mjs";
import { authRequiredMessage, CompletionClient } from "../../smart-paste/completion-client";

const AUTH_REQUIRED_MESSAGE = authRequiredMessage();

const backend = inject("backend");
const control = controlClient(backend);
let standin: CompletionStandin;
let baseUrl: string;

beforeAll(async () => {
  standin = createCompletionStandin({ verifyUrl: `${backend.url}/auth/v1/user`, verifyApiKey: backend.anonKey });
  baseUrl = await standin.listen();
});
afterAll(() => standin.close());

const complete = (accessToken: string, userId = "someone") =>
  new CompletionClient({ getSession: async () => ({ access_token: accessToken, user: { id: userId } }), websiteBaseUrl: baseUrl }).complete({
    prompt: "Shout this",
    clipboardText: "hello",
    language: "en",
  });

describe("the completion stand-in's bearer check", () => {
  it("answers a live backend session and refuses the anonymous key, a made-up token and a revoked session", async () => {
    const email = `completion-${randomUUID().slice(0, 8)}@example.test`;
    const user = await control.createUser({ email, provider: "google" });
    const session = await control.issueSession({ email });

    expect(await complete(session.access_token, user.id)).toEqual({ success: true, data: "HELLO [en:10]" });
    expect(await complete(backend.anonKey)).toEqual({ success: false, error: AUTH_REQUIRED_MESSAGE });
    expect(await complete("not.a.token")).toEqual({ success: false, error: AUTH_REQUIRED_MESSAGE });

    await control.revokeSessions({ email });
    expect(await complete(session.access_token, user.id)).toEqual({ success: false, error: AUTH_REQUIRED_MESSAGE });
    expect(standin.requests.map((r) => r.authorized)).toEqual([true, false, false, false]);
  });
});
