/*
 * Pure lookups behind the greeting and the hourly suggestion: a name taken from an optional
 * profile, and a row found by scanning a fixed table of hours, with a night row for whatever the
 * table leaves out.
 */
#include "services/home/home_texts.h"

#include <array>

namespace central::services::home {

std::string visitor_name(const std::optional<velmora::Profile>& profile) {
  if (profile && profile->pseudonyme) return *profile->pseudonyme;
  return "Voyageur";
}

namespace {

struct HourBand {
  int first;
  int last;
  HourService service;
};

const std::array<HourBand, 5> kDayBands = {{
    {6,
     9,
     {"plenvo", "Consulte ton agenda du matin",
      "Si tu veux, consulte Plenvo pour voir ton programme du jour."}},
    {10,
     12,
     {"skarrow", "Mets à jour ta vitrine", "C'est le bon moment pour mettre à jour Skarrow."}},
    {13, 14, {"ruvelle", "Pause lecture manga", "Petite pause manga sur Ruvelle ?"}},
    {15, 18, {"dunmere", "Vérifie tes comptes", "Dunmere t'attend pour un point sur tes comptes."}},
    {19, 22, {"quillfen", "Détends-toi avec un jeu", "Un petit Quillfen pour se détendre ?"}},
}};

// 23 h and 0 to 5 h.
const HourService kNight{"velmorawatch", "Bilan de ta journée", ""};

}  // namespace

// Both ends of a band count, so 12 gives skarrow and 13 ruvelle. The reference points to static
// data and stays valid after the call.
const HourService& hour_service(int hour) {
  for (const HourBand& band : kDayBands) {
    if (hour >= band.first && hour <= band.last) return band.service;
  }
  return kNight;
}

}  // namespace central::services::home
