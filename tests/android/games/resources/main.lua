local win = ko.window{}
