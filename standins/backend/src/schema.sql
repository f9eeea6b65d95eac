-- Server side of the synced tables: rows belong to the JWT's subject through
-- row-level security; the stand-in runs each request as role "authenticated"
-- or "anon" with the subject in request.jwt.claim.sub.
create role anon nologin;
create role authenticated nologin;
grant usage on schema public to anon, authenticated;

create function public.request_user_id() returns uuid
  language sql stable
  as $$ select nullif(current_setting('request.jwt.claim.sub', true), '')::uuid $$;

create table public.synced_items (
  id text primary key,
  user_id uuid not null,
  device_id text,
  type text not null constraint synced_items_type_check check (type in ('scratchpad-note', 'ai-prompt')),
  content text not null,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
-- Deletes must report the whole old row to the live channel.
alter table public.synced_items replica identity full;

create table public.devices (
  device_id text primary key,
  user_id uuid not null,
  name text,
  platform text,
  last_sync_at timestamptz,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

-- clock_timestamp, not now(): a row re-read after a write inside one
-- transaction must still be strictly newer than the time it replaced.
create function public.stamp_updated_at() returns trigger
  language plpgsql
  as $$ begin new.updated_at := clock_timestamp(); return new; end $$;

create trigger synced_items_updated_at before insert or update on public.synced_items
  for each row execute function public.stamp_updated_at();
create trigger devices_updated_at before insert or update on public.devices
  for each row execute function public.stamp_updated_at();

-- Change signals for the live channel. NOTIFY payloads are limited to 8000
-- bytes, so the content never travels here.
create function public.notify_synced_item_change() returns trigger
  language plpgsql
  as $$
declare
  newer jsonb := case when tg_op = 'DELETE' then null else to_jsonb(new) - 'content' end;
  older jsonb := case when tg_op = 'INSERT' then null else to_jsonb(old) - 'content' end;
begin
  perform pg_notify('synced_items_changes', jsonb_build_object(
    'type', tg_op, 'user_id', coalesce(new.user_id, old.user_id),
    'record', newer, 'old_record', older)::text);
  return null;
end $$;

create trigger synced_items_changes after insert or update or delete on public.synced_items
  for each row execute function public.notify_synced_item_change();

alter table public.synced_items enable row level security;
alter table public.devices enable row level security;

grant select, insert, update, delete on public.synced_items, public.devices to authenticated, anon;

create policy synced_items_owner on public.synced_items to authenticated
  using (user_id = public.request_user_id()) with check (user_id = public.request_user_id());
create policy devices_owner on public.devices to authenticated
  using (user_id = public.request_user_id()) with check (user_id = public.request_user_id());
-- No policy for anon: the public key alone sees and writes nothing.
